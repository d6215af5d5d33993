// The fault sweep: for N = 1, 2, 3, ... the Nth file call of a whole run
// fails with a chosen status, once or together with every call after it, and
// only a short table of outcomes is accepted. The sweep stops at the first N
// where no fault fired: every call of the run has then failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_host.h"
#include "logic/program_flow.h"
#include "run_helpers.h"

namespace kestrin {
namespace {

using test_support::record;

const std::string kMessages = "C:\\WORK\\MESSAGES";
const std::string kLog = "C:\\WORK\\MYLOG.TXT";
const std::string kReportMark = " in line 0 of module KESTRIN  at address ";

// The log line of a clean run.
const std::string kLine = record("Jane Doe").substr(0, 31) + " 12:34:56 01-05-2000\r\n";

// A whole log line of an earlier run.
const std::string kOldLine = record("Joe").substr(0, 31) + " 23:59:58 01-04-2000\r\n";

// A log of 4096 characters whose last line was torn at that page end by a
// power cut: filler lines, a whole log line, and 15 characters of the next.
const std::string kTornLog = std::string(4096 - 53 - 15 - 2, 'f') + "\r\n" +
                             record("Joe").substr(0, 31) + " 23:59:58 01-04-2000\r\n" +
                             record("Torn").substr(0, 15);

// The log as the run finds it, and as a clean run leaves it; `repaired` is
// the log with what a power cut left at its end cut back, when it differs.
struct Scenario {
  const char* name;
  std::optional<std::string> log;  // nothing: missing, so the open creates it
  std::string after;
  std::optional<std::string> repaired = std::nullopt;
};

const Scenario kScenarios[] = {
    {"log missing", std::nullopt, kLine},
    {"log of two lines", "old line 1\r\nold line 2\r\n", "old line 1\r\nold line 2\r\n" + kLine},
    {"log with a 0x1A 10 before its end", std::string(50, 'A') + "\x1A" + "123456789",
     std::string(50, 'A') + kLine},
    {"log with a zero-filled tail", kOldLine + std::string(53, '\0'), kOldLine + kLine, kOldLine},
    {"log torn at a page end", kTornLog, kTornLog.substr(0, 4081) + kLine,
     kTornLog.substr(0, 4081)},
};

struct Fault {
  const char* name;
  host::Codes status;  // {0, 0}: a write that comes back short
};

const Fault kFaults[] = {
    {"access denied", {5, 5}},  {"lock violation", {5, 33}},   {"file not found", {2, 2}},
    {"path not found", {3, 3}}, {"general failure", {31, 31}}, {"short write", {0, 0}},
    {"disk full", {39, 39}},
};

// Exit statuses the run may end with under a single fault.
const std::set<int> kAcceptedStatuses = {0, 53, 61, 62, 63, 67, 70, 75, 76, 57};

struct Observed {
  int status = 0;
  std::string console;
  std::optional<std::string> log;
  std::vector<std::string> calls;
  std::vector<std::string> counted_calls;
  int open_handles = 0;
  int locked_handles = 0;
  bool fault_fired = false;
};

Observed run_once(const std::optional<std::string>& log, int fail_at, const host::Status& status,
                  bool persistent = false) {
  host::FakeHost fake;
  fake.files[kMessages].content = record("Sysop") + record("Jane Doe") + record("Guest");
  if (log) fake.files[kLog].content = *log;
  fake.now = {2000, 1, 5, 12, 34, 56, 0};
  fake.fail_at = fail_at;
  fake.fail_persistent = persistent;
  fake.fail_status = status;
  fake.fail_short_count = 20;
  Observed o;
  o.status = run_program(fake, run_program_flow);
  o.console = fake.console;
  if (const auto it = fake.files.find(kLog); it != fake.files.end()) o.log = it->second.content;
  o.calls = fake.calls;
  o.counted_calls = fake.counted_calls;
  o.open_handles = fake.open_handles();
  o.locked_handles = fake.locked_handles();
  o.fault_fired = fake.fault_fired;
  return o;
}

// The addresses of the reports in the console bytes, in order.
std::vector<std::string> report_addresses(const std::string& console) {
  std::vector<std::string> out;
  for (std::size_t at = console.find(kReportMark); at != std::string::npos;
       at = console.find(kReportMark, at + 1)) {
    out.push_back(console.substr(at + kReportMark.size(), 9));
  }
  return out;
}

// The message of the first report: the text between its line end and " in ".
std::string first_message(const std::string& console) {
  const std::size_t mark = console.find(kReportMark);
  const std::size_t start = console.rfind("\r\n", mark) + 2;
  return console.substr(start, mark - start);
}

// A case of the sweep: the call that the fault struck first, as the clean
// run made it, and the one the clean run made before it.
struct Struck {
  std::string call;
  std::string before;
  bool persistent = false;
};

// Breaches that are known and not mended yet. A case that meets one is
// counted instead of failed; a breach that no case meets any more fails the
// sweep, so that its entry goes when the mend lands.
struct KnownBreach {
  const char* name;
  bool (*meets)(const Observed& o, const Observed& clean, const Struck& struck);
};

// None today: the last one (a close that failed after the flush reported a
// logged line as a failure) is mended.
constexpr std::array<KnownBreach, 0> kKnownBreaches{};

// The log that the clean run left, less its line: what every run keeps.
std::string kept_by(const Observed& clean) {
  return clean.log->substr(0, clean.log->size() - kLine.size());
}

// Whether `log` is `kept` and then one or more whole lines of a clean run.
bool whole_lines_after(const std::string& kept, const std::optional<std::string>& log) {
  if (!log || log->size() <= kept.size() || log->compare(0, kept.size(), kept) != 0) return false;
  for (std::size_t at = kept.size(); at < log->size(); at += kLine.size()) {
    if (log->compare(at, kLine.size(), kLine) != 0) return false;
  }
  return true;
}

// Checks a faulted run; returns the known breach that it meets, if any.
const KnownBreach* check_outcome(const Observed& o, const Observed& clean, const Scenario& scenario,
                                 const Struck& struck) {
  EXPECT_EQ(o.open_handles, 0);
  EXPECT_EQ(o.locked_handles, 0);
  EXPECT_EQ(kAcceptedStatuses.count(o.status), 1u) << "exit status " << o.status;
  EXPECT_EQ(o.console.rfind(clean.console.substr(0, clean.console.find("User was")), 0), 0u)
      << "the settings lines come first";

  const std::vector<std::string> addresses = report_addresses(o.console);
  if (o.status == 0) {
    EXPECT_TRUE(addresses.empty());
    EXPECT_EQ(o.console, clean.console) << "a fault that ends normally changed nothing";
    EXPECT_EQ(o.log, clean.log);
  } else {
    EXPECT_GE(addresses.size(), 1u) << "a failed run reports";
    EXPECT_LE(addresses.size(), 2u);
    if (addresses.size() == 2) {
      EXPECT_EQ(addresses[0], addresses[1]) << "a second report comes from close all";
    }
    EXPECT_EQ(first_message(o.console),
              message_text(MessageKind::kNumbered, static_cast<std::uint8_t>(o.status)))
        << "the exit status is the code of the first report";
  }

  const auto line_writes =
      std::count_if(o.calls.begin(), o.calls.end(), [](const std::string& call) {
        return call.rfind("write ", 0) == 0 && call.size() > 9 &&
               call.substr(call.size() - 3) == " 53";
      });
  EXPECT_LE(line_writes, 1) << "the log line's buffer is never written twice";

  if (o.status == 0) return nullptr;
  const bool unchanged = scenario.log ? o.log == scenario.log : (!o.log || o.log->empty());
  const bool repaired = scenario.repaired && o.log == scenario.repaired;
  if (unchanged || repaired) return nullptr;
  for (const KnownBreach& breach : kKnownBreaches) {
    if (breach.meets(o, clean, struck)) return &breach;
  }
  // Every later call failing strikes the put-back too (the cut comes first):
  // what it leaves holds at most the line, and the next run without faults
  // ends normally with whole lines after what the log kept.
  const bool put_back_struck =
      struck.persistent &&
      std::any_of(o.counted_calls.begin(), o.counted_calls.end(),
                  [](const std::string& call) { return call.rfind("truncate", 0) == 0; });
  EXPECT_TRUE(put_back_struck) << "a failed run leaves the log as it was, its cut-back aside";
  if (!put_back_struck) return nullptr;
  EXPECT_TRUE(whole_lines_after(kept_by(clean), o.log)) << "the failed put-back left the line";
  const Observed next = run_once(o.log, 0, {});
  EXPECT_EQ(next.status, 0);
  EXPECT_TRUE(whole_lines_after(kept_by(clean), next.log))
      << "the next run builds on what the failed put-back left";
  return nullptr;
}

TEST(FaultSweepTest, EveryFileCallOfTheRunFailingOnceAndFromThenOn) {
  std::map<const KnownBreach*, int> breaches_met;
  for (const Scenario& scenario : kScenarios) {
    const Observed clean = run_once(scenario.log, 0, {});
    ASSERT_EQ(clean.status, 0) << scenario.name;
    ASSERT_EQ(clean.log, scenario.after) << scenario.name;
    const std::vector<std::string>& counted = clean.counted_calls;

    for (const bool persistent : {false, true}) {
      for (const Fault& fault : kFaults) {
        const bool short_write = host::Status(fault.status).ok();
        int n = 1;
        for (;; ++n) {
          ASSERT_LT(n, 1000) << "the sweep does not end";
          const auto index = static_cast<std::size_t>(n) - 1;
          const bool in_run = index < counted.size();
          // A short count only means something for a write.
          if (short_write && in_run && counted[index].rfind("write", 0) != 0) continue;
          SCOPED_TRACE(std::string(scenario.name) + ", " + fault.name + ", call " +
                       std::to_string(n) + (persistent ? " and every later one" : "") +
                       (in_run ? " (" + counted[index] + ")" : ""));
          const Observed o = run_once(scenario.log, n, fault.status, persistent);
          if (!o.fault_fired) break;
          const Struck struck{in_run ? counted[index] : "",
                              in_run && index > 0 ? counted[index - 1] : "", persistent};
          if (const KnownBreach* breach = check_outcome(o, clean, scenario, struck)) {
            ++breaches_met[breach];
          }
        }
        EXPECT_EQ(static_cast<std::size_t>(n), counted.size() + 1)
            << scenario.name << ", " << fault.name << ": every call was struck";
      }
    }
  }
  for (const KnownBreach& breach : kKnownBreaches) {
    EXPECT_GT(breaches_met[&breach], 0)
        << breach.name << ": no case meets it any more, so its entry in kKnownBreaches goes";
  }
}

}  // namespace
}  // namespace kestrin
