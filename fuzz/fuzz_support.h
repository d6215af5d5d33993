// What the fuzz targets share: a check that stops the run with a message, so
// that libFuzzer records the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace kestrin::fuzz {

// Aborts with `what` when `condition` does not hold.
inline void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace kestrin::fuzz
