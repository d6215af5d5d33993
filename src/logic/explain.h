// The dry run: what a run with a given command tail would do, told for a
// person who sets the program up, without writing, creating or locking
// anything.
#pragma once

#include <cstddef>

#include "host/dry_run_questions.h"
#include "host/host.h"

namespace kestrin {

// Runs the program's flow over a dry-run host in front of `real`, which asks
// `inspector` what `real` would answer to what it leaves undone, and writes
// to `real`'s console, as plain lines ending in LF: the command tail as the
// program sees it, the node and the two file names, for each file what it
// designates on the host, the user name, a warning for each known trap, what
// the run would print, and its exit status. `given_length` is the length of
// the arguments joined, before the host cut the tail. Returns the exit status
// that the run would end with.
int explain(host::Host& real, host::Inspector& inspector, std::size_t given_length);

}  // namespace kestrin
