// The log-entry step: one line with the user name, the time and the date
// appended to the output file, and the result line on the console.
#pragma once

#include "host/host.h"
#include "logic/settings.h"
#include "runtime/runtime.h"

namespace kestrin {

// "hh:mm:ss" of the host clock read now, to the nearest second; the hours
// are not wrapped, so the last half second of a day reads 24:00:00.
Text time_text(host::Host& host);

// "mm-dd-yyyy" of the host clock read now.
Text date_text(host::Host& host);

// Appends the log line to the output file as channel 1 and prints the result
// line. The clock is read four times: time, date for the log line, then time,
// date for the result line. Raises the channel layer's errors at the open,
// and at the close when the line cannot be written.
void log_entry_step(Runtime& runtime, const Settings& settings);

}  // namespace kestrin
