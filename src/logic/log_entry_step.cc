#include "logic/log_entry_step.h"

#include <array>

#include "logic/lookup_step.h"
#include "runtime/log_line.h"

namespace kestrin {
namespace {

// The log line holds the name as the lookup took it from the record: a name
// of another width would put the time and date where the repair of a torn
// tail does not look for them.
static_assert(static_cast<std::size_t>(kUserNameLength) == kLogNameLength);

// Fills from the last digit back, so 7 in two digits gives "07". `value` must not be negative and
// `digits` at most 4; digits that do not fit are dropped from the front.
void append_digits(Text& out, int value, int digits) {
  std::array<char, 4> text{};
  for (int i = digits - 1; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(text.data(), static_cast<std::size_t>(digits));
}

}  // namespace

Text time_text(host::Host& host) {
  const host::LocalTime now = host.local_time();
  int hour = now.hour;
  int minute = now.minute;
  int second = now.second;
  // Half a second or more rounds up, and the carry can reach the hour: 10:59:59.5 gives 11:00:00.
  if (now.microsecond >= 500'000) {
    if (++second == 60) {
      second = 0;
      if (++minute == 60) {
        minute = 0;
        ++hour;
      }
    }
  }
  Text out;
  append_digits(out, hour, 2);
  out += ':';
  append_digits(out, minute, 2);
  out += ':';
  append_digits(out, second, 2);
  return out;
}

Text date_text(host::Host& host) {
  const host::LocalTime now = host.local_time();
  // A year outside the DOS range prints its last four digits.
  const int year = ((now.year % 10000) + 10000) % 10000;
  Text out;
  append_digits(out, now.month, 2);
  out += '-';
  append_digits(out, now.day, 2);
  out += '-';
  append_digits(out, year, 4);
  return out;
}

void log_entry_step(Runtime& runtime, const Settings& settings) {
  constexpr int kChannel = 1;
  PrintStatements& print = runtime.print;
  runtime.at(FailurePoint::kOpenLogFile);
  runtime.channels.open(settings.output_file_name, kChannel, kDefaultRecordLength, kModeAppend);

  runtime.at(FailurePoint::kPrintUserName);
  print.select_channel(kChannel);
  print.text(settings.user_name, Follow::kJoin);
  runtime.at(FailurePoint::kPrintFirstBlank);
  print.text(" ", Follow::kJoin);
  runtime.at(FailurePoint::kPrintTime);
  print.text(time_text(runtime.host), Follow::kJoin);
  runtime.at(FailurePoint::kPrintSecondBlank);
  print.text(" ", Follow::kJoin);
  runtime.at(FailurePoint::kPrintDate);
  print.text(date_text(runtime.host), Follow::kEnd);

  // The channel selection ended with the log line, so this line goes to the console.
  print.text("User was ", Follow::kJoin);
  print.text(settings.user_name, Follow::kJoin);
  print.text(time_text(runtime.host), Follow::kJoin);
  print.text(" ", Follow::kJoin);
  print.text(date_text(runtime.host), Follow::kEnd);

  runtime.at(FailurePoint::kCloseLogFile);
  runtime.channels.close(kChannel);
}

}  // namespace kestrin
