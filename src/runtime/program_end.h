// Program end: the fatal error report, the key prompt and the end sequence
// that every run goes through, after a normal end or a run-time error.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "host/host.h"
#include "runtime/run_time_error.h"
#include "runtime/runtime.h"

namespace kestrin {

using ProgramFlow = std::function<void(Runtime&)>;

// Starts the program, runs `flow` and ends it. Returns the exit status: 0
// after the normal end, else the code of the error whose report came first.
int run_program(host::Host& host, const ProgramFlow& flow);

// The bytes of the fatal error report for `error` raised at `point`.
std::string fatal_error_report(const RunTimeError& error, FailurePoint point);

// The end sequence: closes all channels, then shows the key prompt when
// `recorded` is a numbered run-time error and both standard input and
// standard output are the console. May raise when a close fails.
void end_sequence(Runtime& runtime, const std::optional<RunTimeError>& recorded);

}  // namespace kestrin
