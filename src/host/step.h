// The host call that failed, for the mapping of a host error to a DOS code:
// one host error means different things to DOS depending on where it came from.
#pragma once

#include <array>

#include "host/host.h"

namespace kestrin::host {

enum class Step : unsigned char {
  kOpen,       // opening the last component of a name
  kDirectory,  // reaching a directory on the way to it
  kCreate,
  kRead,
  kWrite,
  kSeek,
  kTruncate,
  kClose,
  kFlush,
  kLock,
};

// Steps as a set, for the rows of a host's table of errors.
constexpr unsigned steps(Step step) { return 1U << static_cast<unsigned>(step); }
inline constexpr unsigned kNameSteps =
    steps(Step::kOpen) | steps(Step::kDirectory) | steps(Step::kCreate);
inline constexpr unsigned kEveryStep = ~0U;

// A status whose error and extended error are one code.
constexpr Status plain(DosCode code) { return {code, code}; }

// One row of a host's table of errors: what `error` is to DOS at the steps `at`.
template <typename Error>
struct ErrorRow {
  Error error;
  unsigned at;
  Status status;
};

// The status of the first of `rows` for `error` at `step`. An error that no
// row names is a general failure at the steps of a name, which the channel
// layer treats as "file not found" on input and "access error" otherwise;
// "invalid function" at a lock, as DOS answers a lock where file sharing is
// not loaded; and a plain refusal at every other step.
template <typename Rows, typename Error>
Status status_in(const Rows& rows, Error error, Step step) {
  for (const auto& row : rows) {
    if (row.error == error && (row.at & steps(step)) != 0) return row.status;
  }
  if (step == Step::kLock) return plain(dos::kInvalidFunction);
  return plain((kNameSteps & steps(step)) != 0 ? dos::kGeneralFailure : dos::kAccessDenied);
}

}  // namespace kestrin::host
