// Start-up: what the run settles before the program flow begins.
#pragma once

#include "host/host.h"
#include "runtime/console_writer.h"

namespace kestrin {

// How the console was found at start-up; fixed for the whole run.
struct ConsoleSetup {
  ConsoleForm form = ConsoleForm::kStream;
  int width = 80;
  bool utf8 = false;
  bool input_is_console = false;
  bool output_is_console = false;
};

// Writes the text of the first environment string that begins with "NO87="
// (blanks after the equals sign skipped) and a line end, as the floating-point
// start-up announced that it was doing without a coprocessor. An empty or
// all-blank value writes nothing.
void announce_no87(host::Host& host);

// Classifies standard output and standard input as the console (a terminal) or
// redirected, and settles the form and the width W of the console writer:
// 40 when the terminal reports exactly 40 columns, else 80.
ConsoleSetup classify_console(host::Host& host);

}  // namespace kestrin
