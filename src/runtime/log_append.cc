#include "runtime/log_append.h"

#include <algorithm>

#include "runtime/log_tail.h"
#include "runtime/run_time_error.h"
#include "runtime/text.h"
#include "runtime/transfer_failure.h"

namespace kestrin {
namespace {

constexpr std::int64_t kAppendWindow = 128;
// The scan for the append point reads enough to judge the tail as well.
static_assert(kAppendWindow >= static_cast<std::int64_t>(kTornTailWindow));

void seek_to(host::Host& host, host::Handle handle, std::int64_t position) {
  if (!host.seek(handle, position, host::Origin::kStart).status.ok()) {
    raise_run_time_error(error::kBadRecordNumber);
  }
}

// The last characters of the log before `length`, at most `count` of them.
std::string read_before(host::Host& host, host::Handle handle, std::span<char> buffer,
                        std::int64_t length, std::int64_t count) {
  const std::int64_t start = std::max<std::int64_t>(0, length - count);
  seek_to(host, handle, start);
  std::string window;
  const auto wanted = static_cast<std::size_t>(length - start);
  while (window.size() < wanted) {
    const host::TransferResult got = host.read(handle, buffer.data(), buffer.size());
    if (!got.status.ok()) raise_run_time_error(transfer_failure(got.status, false));
    if (got.count == 0) break;
    window.append(buffer.data(), std::min(got.count, wanted - window.size()));
  }
  return window;
}

// Cuts back what a power cut left at the end of the log, as
// torn_tail_length() tells it from `window` (the last characters before
// `length`); returns the log's new length. The cut runs under the lock, so no
// other run is writing the tail it cuts. A window that came back short (the
// file cut meanwhile by a program that ignores the lock) does not end at
// `length`: what it shows is not what a cut would take, so nothing is cut.
std::int64_t cut_back_damage(host::Host& host, host::Handle handle, std::int64_t length,
                             const std::string& window) {
  if (static_cast<std::int64_t>(window.size()) != std::min(length, kAppendWindow)) return length;
  const std::size_t damage = torn_tail_length(window, length);
  if (damage == 0) return length;
  const std::int64_t repaired = length - static_cast<std::int64_t>(damage);
  const host::Status cut = host.truncate(handle, repaired);
  if (!cut.ok()) raise_run_time_error(transfer_failure(cut, false));
  return repaired;
}

// The log may end in a 0x1A that old editors put there; output starts at the
// first one among the last 128 characters, or at the end. Under the lock, what
// a power cut left at the end is cut back first, so that the line goes where
// the next line of an undamaged log would.
LogAppend find_append_point(host::Host& host, host::Handle handle, std::span<char> buffer,
                            bool locked) {
  const host::SeekResult end = host.seek(handle, 0, host::Origin::kEnd);
  if (!end.status.ok()) raise_run_time_error(error::kBadRecordNumber);
  LogAppend log;
  std::int64_t length = end.position;
  if (length > 0) {
    std::string window = read_before(host, handle, buffer, length, kAppendWindow);
    if (locked) {
      const std::int64_t repaired = cut_back_damage(host, handle, length, window);
      if (repaired != length) {
        length = repaired;
        window = read_before(host, handle, buffer, length, kAppendWindow);
      }
    }
    log.append_point = length;
    const std::size_t mark = window.find(kEndOfFile);
    if (mark != std::string::npos) {
      log.append_point = length - static_cast<std::int64_t>(window.size() - mark);
      log.overwritten = window.substr(mark);
    }
    seek_to(host, handle, log.append_point);
  }
  log.length_at_open = length;
  return log;
}

}  // namespace

LogAppend open_log_append(host::Host& host, host::Handle handle, std::span<char> buffer) {
  // Several nodes log to one file at once: the lock keeps two runs from
  // finding the same append point. Where the file system cannot lock at
  // all, the line goes in unlocked, as DOS without file sharing wrote it:
  // refusing would lose every line.
  const host::Status locked = host.lock(handle, kLockTimeoutMs);
  if (!locked.ok() && locked.error != host::dos::kInvalidFunction) {
    raise_run_time_error(transfer_failure(locked, false));
  }
  return find_append_point(host, handle, buffer, locked.ok());
}

// The log's line is on the disk before the lock goes, so a run that ends
// normally has its line kept through a power cut. A flush that fails is a
// write that failed.
host::Status flush_log_append(host::Host& host, host::Handle handle, const LogAppend& log) {
  const host::Status flushed = host.flush(handle);
  if (!flushed.ok()) put_back_log(host, handle, log);
  return flushed;
}

// The end-of-file mark and what followed it are gone either way when they
// cannot be written back, and the start of the line must not stay in their
// place, where every later line would stand off the grid.
void put_back_log(host::Host& host, host::Handle handle, const LogAppend& log) {
  host.truncate(handle, log.length_at_open);
  const std::size_t lost = std::min(log.written, log.overwritten.size());
  if (lost == 0) return;
  if (host.seek(handle, log.append_point, host::Origin::kStart).status.ok()) {
    const host::TransferResult wrote = host.write(handle, log.overwritten.data(), lost);
    if (wrote.status.ok() && wrote.count == lost) return;
  }
  host.truncate(handle, log.append_point);
}

}  // namespace kestrin
