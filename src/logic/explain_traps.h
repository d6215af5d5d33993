// The traps that the dry run warns of: the mistakes that set-ups and command
// lines make most. Each is a row of one table: the mistake, the test that
// finds it, and the warning, which says what to type or do instead.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/dry_run_host.h"
#include "host/host.h"
#include "logic/settings.h"
#include "runtime/run_time_error.h"
#include "runtime/text.h"

namespace kestrin {

// How far the program's flow got over the dry-run host, and where it stopped.
struct FlowTrace {
  Settings settings;
  std::optional<FailurePoint> failed_at;
  // Whether the run got to `point`: the failure points go in the program's
  // order, and each step begins at its first.
  [[nodiscard]] bool reached(FailurePoint point) const { return !failed_at || *failed_at >= point; }
  // Whether the settings step, and then the lookup step, ran to their ends.
  [[nodiscard]] bool settings_done() const { return reached(FailurePoint::kOpenMessageFile); }
  [[nodiscard]] bool looked_up() const { return reached(FailurePoint::kOpenLogFile); }
};

// One of the two file names of a run, and what the dry run saw of it.
struct TrapFile {
  std::string_view switch_text;  // "/M" or "/O"
  const Text* name = nullptr;
  FailurePoint open_point = FailurePoint::kNone;
  const host::DryRunFile* seen = nullptr;  // nullptr when the run never opened it
};

// All that the traps look at.
struct TrapScene {
  Text tail;                 // as the program sees it
  std::size_t given_length;  // of the arguments joined, before the cut
  const FlowTrace* trace = nullptr;
  int status = 0;  // the run's exit status
  std::vector<host::DriveFolder> drives;
  std::vector<std::string> drive_variable_look_alikes;
  TrapFile message_file;
  TrapFile output_file;
  bool utf8 = false;
  bool tail_as_typed = false;  // the command line as typed in cmd, not a POSIX shell's
};

// The warnings for `scene`, in the table's order: each without "Warning: "
// and without a final line end; its later lines start with two blanks.
std::vector<std::string> trap_warnings(const TrapScene& scene);

// Bytes from a file or the command line drawn so that none reaches the
// terminal as a control code: as a terminal channel draws them, but without
// UTF-8 every byte above 127 is a '?', since plain lines for a person are
// not taken to be CP437.
std::string printable(std::string_view bytes, bool utf8);

// A host's own name (a path, a folder, a user or a variable) made printable
// as printable() makes bytes, except that under UTF-8 a whole UTF-8 sequence
// of a printable character shows as itself: host names are UTF-8, not CP437.
std::string printable_host_name(std::string_view bytes, bool utf8);

// `number` with a comma between each group of three digits: "1,024".
std::string with_commas(long long number);

}  // namespace kestrin
