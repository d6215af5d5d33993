// The dry-run host: the whole program flow runs over it and the real host
// below is only read.
#include "host/dry_run_host.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_host.h"
#include "logic/explain.h"
#include "logic/program_flow.h"
#include "run_helpers.h"

namespace kestrin {
namespace {

using host::CreateOutcome;
using host::DryRunFile;
using host::DryRunHost;
using test_support::count_calls;
using test_support::record;

// The names the flow reaches when the command tail names no file: the tests key the fake's files
// by them, and the log's record carries the second.
const std::string kMessages = "C:\\WORK\\MESSAGES";
const std::string kLog = "C:\\WORK\\MYLOG.TXT";

// Every call of the fake that changes something.
int changing_calls(const host::FakeHost& fake) {
  // A plain open is left out of the sum because the dry run may read the real host, while
  // open_device counts as a change. A changing host call that is not named here would slip past
  // the tests that expect 0.
  int count = 0;
  for (const char* call :
       {"create", "write", "truncate", "flush", "lock", "set_raw", "open_device"}) {
    count += count_calls(fake, call);
  }
  return count;
}

TEST(DryRunHostTest, TheFlowRunsToItsEndAndTheRealHostIsOnlyRead) {
  const struct {
    const char* name;
    std::string log;  // empty: no log yet
    // Where the new line must start. 53 is the length of one log line: 31 characters of name, 20
    // of blank, time, blank and date, and 2 of line end. The last two cases keep that offset, so
    // neither the 0x1A marks nor the zeros count as data.
    std::int64_t append_at;
  } cases[] = {
      {"no log", "", 0},
      {"a log", std::string(53, 'x'), 53},
      {"a log ending in 0x1A", std::string(53, 'x') + "\x1A\x1A", 53},
      {"a log that a power cut left zero-filled at its end",
       record("Joe").substr(0, 31) + " 12:34:56 01-05-2000\r\n" + std::string(53, '\0'), 53},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::FakeHost fake;
    fake.files[kMessages].content = record("Sysop") + record("Ada");
    if (!c.log.empty()) fake.files[kLog].content = c.log;
    const auto before = fake.files;
    DryRunHost dry(fake, fake.inspector);
    EXPECT_EQ(run_program(dry, run_program_flow), 0);
    EXPECT_EQ(changing_calls(fake), 0);
    EXPECT_EQ(fake.open_handles(), 0);
    EXPECT_EQ(fake.console, "");
    // Equal sizes rule out a log created on the real host. They are checked before the loop, whose
    // operator[] would insert a name that had gone.
    ASSERT_EQ(fake.files.size(), before.size());
    for (const auto& [name, file] : before) EXPECT_EQ(fake.files[name].content, file.content);

    // The flow opens the message file before the log, so the log is the second record; the
    // assertion guards the index.
    ASSERT_EQ(dry.files().size(), 2U);
    const DryRunFile& log = dry.files()[1];
    EXPECT_EQ(log.canonical, kLog);
    EXPECT_EQ(log.create == CreateOutcome::kCreated, c.log.empty());
    EXPECT_TRUE(log.locked);
    EXPECT_EQ(log.write_position, c.append_at);
    // The 32 characters take in the padded name and the blank after it (3 + 29) and stop before
    // the time.
    EXPECT_EQ(log.written.substr(0, 32), "Ada" + std::string(29, ' '));
    EXPECT_NE(dry.console().find("User was Ada"), std::string::npos);
  }
}

// Each record says which of the run's files it is, as it was told at the
// first open: the same name opened in both roles is two records, and a device
// is found by its role like a file.
TEST(DryRunHostTest, EachRecordIsFoundByTheRoleItWasOpenedIn) {
  host::FakeHost fake;
  fake.files[kMessages].content = record("Sysop");
  fake.devices[host::Device::kCom1];
  DryRunHost dry(fake, fake.inspector);
  host::FileRole role = host::FileRole::kMessageFile;
  // The lambda holds `role` by reference, so assigning to `role` changes what the host is told at
  // a later open without another tell_roles().
  dry.tell_roles([&role] { return role; });
  const host::DosPath messages{kMessages, kMessages};
  const host::OpenResult read = dry.open(messages, host::Access::kRead);
  ASSERT_TRUE(read.status.ok());
  EXPECT_TRUE(dry.close(read.handle).ok());
  EXPECT_EQ(dry.file(host::FileRole::kLog), nullptr);
  role = host::FileRole::kLog;
  const host::OpenResult written = dry.open(messages, host::Access::kReadWrite);
  ASSERT_TRUE(written.status.ok());
  EXPECT_TRUE(dry.close(written.handle).ok());
  // A later open of the same record keeps its first role.
  EXPECT_TRUE(dry.close(dry.open(messages, host::Access::kRead).handle).ok());

  // Three opens made two records: the last was a read under the role kLog, yet the log's record
  // still shows kReadWrite below.
  ASSERT_EQ(dry.files().size(), 2U);
  ASSERT_NE(dry.file(host::FileRole::kMessageFile), nullptr);
  EXPECT_EQ(dry.file(host::FileRole::kMessageFile)->access, host::Access::kRead);
  ASSERT_NE(dry.file(host::FileRole::kLog), nullptr);
  EXPECT_EQ(dry.file(host::FileRole::kLog)->access, host::Access::kReadWrite);
  EXPECT_EQ(dry.file(host::FileRole::kLog)->canonical, kMessages);

  // A second dry run starts with no records, so the opens above cannot supply the message file
  // that must be absent at the end.
  DryRunHost devices(fake, fake.inspector);
  devices.tell_roles([] { return host::FileRole::kLog; });
  ASSERT_TRUE(devices.open_device(host::Device::kCom1, {}).status.ok());
  ASSERT_NE(devices.file(host::FileRole::kLog), nullptr);
  EXPECT_EQ(devices.file(host::FileRole::kLog)->named_device, host::Device::kCom1);
  EXPECT_EQ(devices.file(host::FileRole::kMessageFile), nullptr);
}

TEST(DryRunHostTest, ExplainEndsWithTheRunsStatusAndWritesOnlyItsLines) {
  const struct {
    const char* tail;
    int status;
    const char* shows;
  } cases[] = {
      {"/N1", 0, "Exit status 0: the line would be logged.\n"},
      {"/N%", 13, "Exit status 13: the run would stop while reading the node number.\n"},
      {"/MNONE", 53, "Exit status 53: the run would stop while opening the message file.\n"},
      {"/OSCRN:", 54, "Exit status 54: the run would stop while opening the output file.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    host::FakeHost fake;
    fake.files[kMessages].content = record("Sysop") + record("Ada");
    fake.tail = c.tail;
    // The length passed is that of the whole tail; the tests that set no tail pass 0. The report
    // goes to the fake's own console, which stays empty when the flow runs over a DryRunHost.
    EXPECT_EQ(explain(fake, fake.inspector, fake.tail.size()), c.status);
    EXPECT_EQ(changing_calls(fake), 0);
    EXPECT_EQ(fake.files.count(kLog), 0U);
    EXPECT_EQ(fake.console.find('\r'), std::string::npos);
    EXPECT_NE(fake.console.find(c.shows), std::string::npos) << fake.console;
  }
}

// Every question the outcome depends on goes to the real host as a query, and
// the flow ends as the real run would, without one call that changes anything.
TEST(DryRunHostTest, TheHostsAnswersDecideTheStatusAsTheyWouldTheRuns) {
  const struct {
    const char* name;
    const char* tail;
    void (*set_up)(host::FakeHost& fake);
    int status;
  } cases[] = {
      {"no terminal for KYBD:", "/MKYBD:", [](host::FakeHost&) {}, 68},
      {"a line that is there", "/OCOM1:9600",
       [](host::FakeHost& fake) { fake.devices[host::Device::kCom1]; }, 0},
      {"options the line cannot take", "/OCOM1:9600",
       [](host::FakeHost& fake) {
         fake.devices[host::Device::kCom1].open_error = {host::dos::kInvalidData,
                                                         host::dos::kInvalidData};
       },
       64},
      {"an append-only log", "",
       [](host::FakeHost& fake) {
         // kAccessDenied is the plain code in three cases, which end with 75, 70 and 67. What
         // differs is the step refused (attribute, lock, create) and the extended code beside it,
         // so both codes have to be set.
         fake.files[kLog].attribute_error = {host::dos::kAccessDenied, host::dos::kAccessDenied};
       },
       75},
      {"a link that leads nowhere", "",
       [](host::FakeHost& fake) {
         // The name has an entry, but an open does not find it. This ends with 53, whereas a log
         // with no entry at all is created, as the first test shows.
         fake.files[kLog].open_error = {host::dos::kFileNotFound, host::dos::kFileNotFound};
       },
       53},
      {"a log in a missing directory", "/OC:\\NONE\\LOG", [](host::FakeHost&) {}, 76},
      {"a serial line under a file name", "/MC:\\WORK\\LINE",
       [](host::FakeHost& fake) {
         host::FakeFile& line = fake.files["C:\\WORK\\LINE"];
         // A name whose mere open would be noticed: the loop after the dry run checks that it was
         // not opened there, while the real run takes the records from `input`.
         line.opens_loudly = true;
         line.character_device = true;
         line.input = record("Sysop") + record("Ada");
       },
       0},
      {"a lock held now", "",
       [](host::FakeHost& fake) {
         // The dry run may not call lock, so it has to learn of the holder by a query. The last
         // test sets the holder alone and still gets 70.
         fake.files[kLog].holder = 4242;
         fake.files[kLog].lock_error = {host::dos::kAccessDenied, host::dos::kLockViolation};
       },
       70},
      {"a disk with no room for the line", "",
       [](host::FakeHost& fake) { fake.files[kLog].write_limit = 10; }, 61},
      {"no room for a new file's entry", "",
       [](host::FakeHost& fake) {
         // The two errors act in turn: the open finds no file, so the run goes on to create one
         // and is refused there. The open error alone gives 53, as in the case of the link.
         fake.files[kLog].open_error = {host::dos::kFileNotFound, host::dos::kFileNotFound};
         fake.files[kLog].create_error = {host::dos::kAccessDenied, host::dos::kNoDirectoryEntry};
       },
       67},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The dry run over one fake, the real run over its twin.
    host::FakeHost fake;
    host::FakeHost real;
    for (host::FakeHost* each : {&fake, &real}) {
      each->files[kMessages].content = record("Sysop") + record("Ada");
      each->tail = c.tail;
      c.set_up(*each);
    }
    // Counted after the set-up, which may add entries itself.
    const auto files_before = fake.files.size();
    DryRunHost dry(fake, fake.inspector);
    EXPECT_EQ(run_program(dry, run_program_flow), c.status);
    EXPECT_EQ(changing_calls(fake), 0);
    EXPECT_EQ(fake.open_handles(), 0);
    EXPECT_EQ(fake.files.size(), files_before);
    for (const auto& [name, file] : fake.files) {
      if (file.opens_loudly) {
        EXPECT_EQ(count_calls(fake, "open " + name), 0);
      }
    }
    // Without this run over the twin, the expected status would be checked against the dry run
    // alone.
    EXPECT_EQ(run_program(real, run_program_flow), c.status);
  }
}

// The tail that a power cut leaves is cut back only under the lock: where the
// file system cannot lock, the run appends after it, and so does the dry run.
TEST(DryRunHostTest, TheAppendPointIsTheRunsWithAndWithoutTheLock) {
  // 31 characters of name and 22 from the blank to the line end make 53, one whole line; the ten
  // zeros bring the file to 63.
  const std::string line = "Ada" + std::string(28, ' ') + " 12:00:00 01-02-2027\r\n";
  const std::string zeros(10, '\0');
  const struct {
    const char* name;
    host::Codes lock_error;
    std::int64_t cut_to;
    const char* told;
  } cases[] = {
      {"locked", {}, 53, "  first cut back to 53 characters: what follows its last whole line"},
      {"a file system that cannot lock", {1, 1}, -1, "  its file system takes no locks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::FakeHost fake;
    host::FakeHost real;
    for (host::FakeHost* each : {&fake, &real}) {
      each->files[kMessages].content = record("Sysop") + record("Ada");
      each->files[kLog].content = line + zeros;
      each->files[kLog].lock_error = c.lock_error;
    }
    DryRunHost dry(fake, fake.inspector);
    EXPECT_EQ(run_program(dry, run_program_flow), 0);
    EXPECT_EQ(changing_calls(fake), 0);
    EXPECT_EQ(run_program(real, run_program_flow), 0);
    const std::string& logged = real.files[kLog].content;
    ASSERT_GE(logged.size(), 53U);
    const DryRunFile& log = dry.files()[1];
    // The real run's log gives the expected offset: its size less the 53 of the new line. Locked,
    // the zeros are cut and the log grows to 106, so 53; without locks they stay and it grows to
    // 116, so 63.
    EXPECT_EQ(log.write_position, static_cast<std::int64_t>(logged.size() - 53));
    EXPECT_EQ(log.cut_to, c.cut_to);
    EXPECT_EQ(log.locked, c.lock_error.error == 0);

    host::FakeHost told;
    // The copy carries over the log and its lock error as they were set, since the dry run made no
    // changing call; a new fake keeps the report's console to itself.
    told.files = fake.files;
    EXPECT_EQ(explain(told, told.inspector, 0), 0);
    EXPECT_NE(told.console.find(c.told), std::string::npos) << told.console;
    EXPECT_NE(told.console.find("append 53 characters at offset " +
                                std::to_string(logged.size() - 53) + "\n"),
              std::string::npos)
        << told.console;
  }
}

// Where the host cannot find out what decides the status, the report's last
// words say so, and which status the run ends with then.
TEST(DryRunHostTest, WhatItCannotTellComesLastWithTheOtherStatus) {
  const struct {
    const char* name;
    const char* tail;
    void (*set_up)(host::FakeHost& fake);
    int status;
    const char* last_words;
  } cases[] = {
      {"a line whose port nothing shows", "/OCOM1:9600",
       [](host::FakeHost& fake) {
         // The entry makes the line answer, so the status is 0; the doubt set beside it leaves
         // that alone and adds the last words, which name 68 as the other end.
         fake.devices[host::Device::kCom1];
         fake.inspector.device_doubts[host::Device::kCom1] = host::DeviceDoubt::kPort;
         fake.env = {"KESTRIN_COM1=/dev/ttyS3"};
       },
       0,
       "It cannot tell whether a port answers on KESTRIN_COM1=/dev/ttyS3:\n"
       "  neither /sys nor /proc shows the line's port here, and a dry run never opens\n"
       "  a serial line. If none answers, the run ends with 68.\n"},
      {"options refused on what may be no terminal", "/OCOM2:12345",
       [](host::FakeHost& fake) {
         fake.devices[host::Device::kCom2].open_error = {host::dos::kInvalidData,
                                                         host::dos::kInvalidData};
         fake.inspector.device_doubts[host::Device::kCom2] = host::DeviceDoubt::kKind;
       },
       64, "  never opens a device it cannot name. If it is none, the run ends with 68.\n"},
      {"a device as the log", "/OC:\\WORK\\FULL",
       [](host::FakeHost& fake) { fake.files["C:\\WORK\\FULL"].character_device = true; }, 0,
       "Exit status 0: the line would be logged.\n"
       "It cannot know whether the device takes the line: a dry run writes nothing to a\n"
       "  device. If it refuses the characters, the run ends with 57.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::FakeHost fake;
    fake.files[kMessages].content = record("Sysop") + record("Ada");
    fake.tail = c.tail;
    c.set_up(fake);
    EXPECT_EQ(explain(fake, fake.inspector, fake.tail.size()), c.status);
    const std::string& out = fake.console;
    const std::string words = c.last_words;
    // With a report shorter than the words, the subtraction would wrap and substr() would throw.
    // Comparing the end, not searching, proves that nothing follows the last words.
    ASSERT_GE(out.size(), words.size());
    EXPECT_EQ(out.substr(out.size() - words.size()), words) << out;
  }
}

TEST(DryRunHostTest, ALockHeldNowIsNamedAndTheTimeComesFromTheLockTimeout) {
  host::FakeHost fake;
  fake.files[kMessages].content = record("Sysop") + record("Ada");
  // No lock_error is set: the holder alone must lead to 70.
  fake.files[kLog].holder = 4242;
  EXPECT_EQ(explain(fake, fake.inspector, 0), 70);
  EXPECT_EQ(count_calls(fake, "lock "), 0);
  EXPECT_NE(fake.console.find("  locked by process 4242 now: a run now would wait up to 10 s and "
                              "end with 70 if it stays locked\n"),
            std::string::npos)
      << fake.console;
}

}  // namespace
}  // namespace kestrin
