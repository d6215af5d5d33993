// Helpers shared by the run-time and logic tests over the fake host.
#pragma once

#include <algorithm>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "fake_host.h"
#include "runtime/program_end.h"
#include "runtime/run_time_error.h"

namespace kestrin {

// Codes print as the numbers the report shows, and tables compare them with numbers.
inline void PrintTo(ErrorCode code, std::ostream* out) { *out << static_cast<int>(code); }
constexpr bool operator==(ErrorCode code, int number) { return static_cast<int>(code) == number; }

}  // namespace kestrin

namespace kestrin::test_support {

// What a whole run leaves for a test to look at besides the fake's state.
struct RunOutcome {
  int status = 0;
  std::string console;
};

// Runs `flow` through start-up and program end on `fake`.
inline RunOutcome run_on(host::FakeHost& fake, ProgramFlow flow) {
  const int status = run_program(fake, flow);
  return {status, fake.console};
}

// The code of the run-time error that `action` raises, or nothing when it
// returns normally.
template <typename Action>
std::optional<ErrorCode> raised(Action&& action) {
  try {
    action();
  } catch (const RunTimeError& error) {
    return error.code;
  }
  return std::nullopt;
}

// The address of a failure point as the report prints it: segment and
// offset as four upper-case hexadecimal digits each.
inline std::string address_of(FailurePoint point) {
  char address[10];
  std::snprintf(address, sizeof address, "%04X:%04X", static_cast<unsigned>(kCodeSegment),
                static_cast<unsigned>(failure_offset(point)));
  return address;
}

// The bytes of the fatal error report of a numbered run-time error.
inline std::string report(std::string_view message, FailurePoint point) {
  std::string out = "\r\n";
  out += message;
  out += " in line 0 of module KESTRIN  at address ";
  out += address_of(point);
  out += "\r\n";
  return out;
}

// How many lines of the fake's call log begin with `prefix`.
inline int count_calls(const host::FakeHost& fake, std::string_view prefix) {
  return static_cast<int>(
      std::count_if(fake.calls.begin(), fake.calls.end(), [&](const std::string& call) {
        return std::string_view(call).substr(0, prefix.size()) == prefix;
      }));
}

// One 128-character record of a message file: `user` padded with blanks to
// the 31 characters of the user name, then filler that the program never reads.
inline std::string record(std::string_view user) {
  std::string out(user.substr(0, 31));
  out.resize(31, ' ');
  out.resize(128, '#');
  return out;
}

}  // namespace kestrin::test_support
