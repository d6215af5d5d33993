// The run-time state of one run: the console, the channels, the print
// statements over both, and the failure point of the service call under way.
#pragma once

#include "host/host.h"
#include "runtime/channel_layer.h"
#include "runtime/console_writer.h"
#include "runtime/print_statements.h"
#include "runtime/run_time_error.h"
#include "runtime/start_up.h"

namespace kestrin {

struct Runtime {
  Runtime(host::Host& h, const ConsoleSetup& setup)
      : host(h),
        console(h, setup.form, setup.width, setup.utf8),
        channels(h),
        print(console, channels),
        input_is_console(setup.input_is_console),
        output_is_console(setup.output_is_console) {}

  // Notes the service call that the program's code is about to make, so that
  // a failure inside it is reported at that call.
  void at(FailurePoint point) { failure_point = point; }

  host::Host& host;
  ConsoleWriter console;
  ChannelLayer channels;
  PrintStatements print;
  bool input_is_console;
  bool output_is_console;
  FailurePoint failure_point = FailurePoint::kNone;
};

}  // namespace kestrin
