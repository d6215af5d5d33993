/*
 * Answers the program's file and device calls, from the real host where reading is enough and from
 * its own records elsewhere. The opens and create() fill a record in files_, and handles_ leads
 * from an open handle to that record's index, so that later calls can note positions, written
 * bytes and locks in it. Handles from kFirstOwnHandle up exist only here and must be sorted out
 * before a call is passed on to the real host. Records outlive their handles, so files() still
 * shows what was closed.
 */
#include "runtime/dry_run_host.h"

#include <algorithm>
#include <utility>

namespace kestrin {

// One record serves each pair of name and access, so a file opened for reading and later for
// writing has two. The reference points into files_ and is good only until the next record is
// added.
DryRunFile& DryRunHost::file_named(const std::string& canonical, host::Access access) {
  for (DryRunFile& file : files_) {
    if (!file.canonical.empty() && file.canonical == canonical && file.access == access) {
      return file;
    }
  }
  DryRunFile& file = files_.emplace_back();
  file.canonical = canonical;
  file.access = access;
  return file;
}

// The map holds indexes because files_ moves its records when it grows; the pointer returned here
// must not be kept past that either.
DryRunFile* DryRunHost::file_of(host::Handle handle) {
  const auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : &files_[it->second];
}

host::Handle DryRunHost::own_handle(std::size_t file) {
  const host::Handle handle = next_own_handle_++;
  handles_[handle] = file;
  return handle;
}

host::OpenResult DryRunHost::open(const host::DosPath& path, host::Access access) {
  DryRunFile& file = file_named(path.canonical, access);
  const auto index = static_cast<std::size_t>(&file - files_.data());
  // An earlier create() was granted, but the real host has no such file, so the open is answered
  // here. The status of the open that missed is cleared.
  if (file.created) {
    file.status = {};
    return {own_handle(index), {}};
  }
  file.view = real_.describe(path);
  constexpr host::Status kRefused{host::dos::kAccessDenied, host::dos::kAccessDenied};
  const bool writes = access != host::Access::kRead;
  if (!real_.opens_quietly(path)) {
    // A serial line under its host name: the run would use it as a device;
    // the dry run leaves it closed.
    file.status = {};
    file.device = true;
    file.terminal = true;
    return {own_handle(index), {}};
  }
  // Opening for reading proves nothing about writing, so that is asked separately. The probe needs
  // an open handle, which is why a refusal comes after the open and has to close it again.
  host::OpenResult opened = real_.open(path, host::Access::kRead);
  if (opened.status.ok() && writes &&
      (!file.view.may_write || !real_.probe_write(opened.handle).ok())) {
    real_.close(opened.handle);
    opened = {host::kNoHandle, kRefused};
  }
  file.status = opened.status;
  if (!opened.status.ok()) return opened;
  handles_[opened.handle] = index;
  const host::DeviceInfo info = real_.device_info(opened.handle);
  file.device = info.character_device;
  file.terminal = info.console_input || info.console_output;
  // A negative length means not read yet, so opening the file again keeps the length and head of
  // the first time.
  if (!file.device && file.length < 0) keep_head(file, opened.handle);
  return opened;
}

// The length from a seek to the end, the head from the start; the position
// is put back to the start, where the open left it.
void DryRunHost::keep_head(DryRunFile& file, host::Handle handle) {
  const host::SeekResult end = real_.seek(handle, 0, host::Origin::kEnd);
  if (!end.status.ok() || !real_.seek(handle, 0, host::Origin::kStart).status.ok()) return;
  file.length = end.position;
  std::string head(kHeadLength, '\0');
  std::size_t got = 0;
  // One read may bring less than asked, so reading goes on until the head is full or nothing more
  // comes: a file of 3000 bytes ends with `got` at 3000, one of 10000 stops at 8192.
  while (got < head.size()) {
    const host::TransferResult read = real_.read(handle, head.data() + got, head.size() - got);
    if (!read.status.ok() || read.count == 0) break;
    got += read.count;
  }
  head.resize(got);
  file.head = std::move(head);
  real_.seek(handle, 0, host::Origin::kStart);
}

host::Status DryRunHost::create(const host::DosPath& path) {
  // Only the append open creates: the file it would make is the one that
  // its open for writing just missed.
  DryRunFile& file = file_named(path.canonical, host::Access::kReadWrite);
  const host::CreateProbe probe = real_.probe_create(path);
  if (!probe.status.ok()) {
    file.create_refused = true;
    file.status = probe.status;
    return probe.status;
  }
  // Both cases report success. Only `created` makes the next open() hand out an own handle;
  // otherwise that open asks the real host again.
  file.leads_nowhere = !probe.makes_file;
  file.created = probe.makes_file;
  return {};
}

host::TransferResult DryRunHost::read(host::Handle handle, char* buffer, std::size_t size) {
  DryRunFile* file = file_of(handle);
  // This test comes before is_own() because a terminal can have either kind of handle, and neither
  // may be read.
  if (file != nullptr && file->terminal) {
    std::fill(buffer, buffer + size, ' ');
    return {size, {}};
  }
  if (is_own(handle)) return {0, {}};
  return real_.read(handle, buffer, size);
}

host::TransferResult DryRunHost::write(host::Handle handle, const char* data, std::size_t size) {
  if (DryRunFile* file = file_of(handle)) {
    // Only the first write sets this: after a seek to 300, writing 5 bytes leaves write_position
    // at 300 and position at 305. The real file's position does not move.
    if (file->write_position < 0) file->write_position = file->position;
    file->written.append(data, size);
    file->position += static_cast<std::int64_t>(size);
  }
  return {size, {}};
}

host::SeekResult DryRunHost::seek(host::Handle handle, std::int64_t offset, host::Origin origin) {
  DryRunFile* file = file_of(handle);
  host::SeekResult result{offset, {}};
  if (!is_own(handle)) result = real_.seek(handle, offset, origin);
  if (file != nullptr && result.status.ok()) file->position = result.position;
  return result;
}

host::Status DryRunHost::truncate(host::Handle /*handle*/, std::int64_t /*length*/) { return {}; }

host::Status DryRunHost::flush(host::Handle /*handle*/) { return {}; }

host::Status DryRunHost::close(host::Handle handle) {
  // Only the handle is forgotten; its record stays in files_.
  handles_.erase(handle);
  if (is_own(handle)) return {};
  return real_.close(handle);
}

host::DeviceInfo DryRunHost::device_info(host::Handle handle) {
  if (const DryRunFile* file = file_of(handle); file != nullptr && is_own(handle)) {
    return {file->device, false, false};
  }
  return real_.device_info(handle);
}

host::Status DryRunHost::set_raw(host::Handle /*handle*/) { return {}; }

host::Status DryRunHost::lock(host::Handle handle, int /*timeout_ms*/) {
  DryRunFile* file = file_of(handle);
  if (file == nullptr) return {};
  // A file that exists only here has no holder.
  if (!is_own(handle)) file->lock_holder = real_.lock_holder(handle);
  // Tests whether there is a holder, not its number, so a holder of 0 refuses the lock too. The
  // refusal comes at once, without waiting out the timeout.
  if (file->lock_holder) return {host::dos::kAccessDenied, host::dos::kLockViolation};
  file->locked = true;
  return {};
}

host::OpenResult DryRunHost::open_device(host::Device device, const host::SerialOptions& options) {
  // The canonical name stays empty, which file_named() never matches, so each open of a device
  // gets a new record, even one that the probe refuses.
  DryRunFile& file = files_.emplace_back();
  file.device = true;
  file.device_kind = device;
  // The keyboard and the serial lines: nothing is read from them.
  file.terminal = true;
  file.status = real_.probe_device(device, options);
  if (!file.status.ok()) return {host::kNoHandle, file.status};
  return {own_handle(files_.size() - 1), {}};
}

}  // namespace kestrin
