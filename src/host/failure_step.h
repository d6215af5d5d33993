// The host call that failed, for the mapping of a host error to a DOS code:
// one host error means different things to DOS depending on where it came from.
#pragma once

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

}  // namespace kestrin::host
