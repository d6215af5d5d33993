// The append to the log: the lock, the append point, the cut-back of what a
// power cut left, the flush before the close and the put-back of a line that
// could not be written whole. The channel layer runs it on a disk file opened
// for append; a line is in the log whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "host/host.h"

namespace kestrin {

// How long the append open waits for another process's lock on the file.
inline constexpr int kLockTimeoutMs = 10'000;

// What the append open found, so that the log can be put back as it was.
struct LogAppend {
  std::int64_t length_at_open = 0;
  std::int64_t append_point = 0;
  // The characters from the append point to the end that the scan read.
  std::string overwritten;
  // Characters written from the append point on: how many of `overwritten`
  // are no longer in the file.
  std::size_t written = 0;
};

// Locks the log open as `handle`, waiting up to kLockTimeoutMs; where the
// file system cannot lock at all the line goes in unlocked. Under the lock it
// cuts back what a power cut left at the end (torn_tail_length()), then
// positions the handle at the append point: the first 0x1A among the last 128
// characters, or the end. `buffer` takes the reads. Raises 75 or 70 when the
// lock is refused or times out, 63 when a seek fails, the transfer's error
// when a read or the cut fails; the caller closes the handle.
LogAppend open_log_append(host::Host& host, host::Handle handle, std::span<char> buffer);

// Flushes the log before its close, so that its line is on the disk before the
// lock goes; a flush that fails puts the log back. Returns the flush's status.
host::Status flush_log_append(host::Host& host, host::Handle handle, const LogAppend& log);

// Cuts the log back to its length at the open and writes back what the line
// overwrote after a 0x1A; where that cannot be written back, cuts the log at
// the append point. Reports nothing: the caller reports the write that failed.
void put_back_log(host::Host& host, host::Handle handle, const LogAppend& log);

}  // namespace kestrin
