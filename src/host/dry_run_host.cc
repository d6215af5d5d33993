/*
 * Answers a run's file and device calls from records, going to the real host for reading and
 * asking the inspector about changes. An open finds or makes a record and ties a handle to its
 * index; later calls reach the record through that handle. Handles made here start at a fixed
 * number, which tells whether the real host has anything behind them. For a missing file the order
 * is an open, a create, then a second open that finds the outcome the create recorded.
 */
#include "host/dry_run_host.h"

#include <algorithm>
#include <utility>

namespace kestrin::host {

DryRunFile& DryRunHost::file_named(const std::string& canonical, Access access) {
  for (DryRunFile& file : files_) {
    // Devices opened with a colon have an empty name, so they must never match. The same name
    // asked with another access gets a record of its own.
    if (!file.canonical.empty() && file.canonical == canonical && file.access == access) {
      return file;
    }
  }
  DryRunFile& file = new_file();
  file.canonical = canonical;
  file.access = access;
  return file;
}

DryRunFile& DryRunHost::new_file() {
  DryRunFile& file = files_.emplace_back();
  // Calling an empty std::function would throw, so without tell_roles() the role stays kOther.
  if (role_now_) file.role = role_now_();
  return file;
}

const DryRunFile* DryRunHost::file(FileRole role) const {
  for (const DryRunFile& file : files_) {
    if (file.role == role) return &file;
  }
  return nullptr;
}

// The map holds indexes because a new record may move the vector's elements; the pointer returned
// here lasts only until then.
DryRunFile* DryRunHost::file_of(Handle handle) {
  const auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : &files_[it->second];
}

Handle DryRunHost::own_handle(std::size_t file) {
  // Real handles must stay below kFirstOwnHandle (1048576), or is_own() would take them for
  // handles made here.
  const Handle handle = next_own_handle_++;
  handles_[handle] = file;
  return handle;
}

OpenResult DryRunHost::open(const DosPath& path, Access access) {
  DryRunFile& file = file_named(path.canonical, access);
  const auto index = static_cast<std::size_t>(&file - files_.data());
  file.path = path;
  // The real host still has no such file, so this must be answered before it is asked.
  if (file.create == CreateOutcome::kCreated) {
    file.status = {};
    return {own_handle(index), {}};
  }
  file.view = inspector_.describe(path);
  const bool writes = access != Access::kRead;
  if (!inspector_.read_open_changes_nothing(path)) {
    // A serial line under its host name: the run would use it as a device;
    // the dry run leaves it closed.
    file.status = {};
    file.device = true;
    file.terminal = true;
    return {own_handle(index), {}};
  }
  OpenResult opened = real_.open(path, Access::kRead);
  if (opened.status.ok() && writes &&
      (!file.view.may_write || !inspector_.probe_write(opened.handle).ok())) {
    // The handle is closed here because the caller gets kNoHandle and could not close it.
    real_.close(opened.handle);
    opened = {kNoHandle, status::kAccessDenied};
  }
  file.status = opened.status;
  if (!opened.status.ok()) return opened;
  handles_[opened.handle] = index;
  const DeviceInfo info = real_.device_info(opened.handle);
  file.device = info.character_device;
  file.terminal = info.console_input || info.console_output;
  // A length already known means that an earlier open took the head, so a reopen keeps the first
  // picture.
  if (!file.device && file.length < 0) keep_head(file, opened.handle);
  return opened;
}

// The length from a seek to the end, the head from the start; the position
// is put back to the start, where the open left it.
void DryRunHost::keep_head(DryRunFile& file, Handle handle) {
  const SeekResult end = real_.seek(handle, 0, Origin::kEnd);
  if (!end.status.ok() || !real_.seek(handle, 0, Origin::kStart).status.ok()) return;
  file.length = end.position;
  std::string head(kHeadLength, '\0');
  std::size_t got = 0;
  // One read may return less than asked. With 3000 characters in the file, a first read may give
  // all 3000; the next asks for 5192, gets 0 and ends the loop.
  while (got < head.size()) {
    const TransferResult read = real_.read(handle, head.data() + got, head.size() - got);
    if (!read.status.ok() || read.count == 0) break;
    got += read.count;
  }
  head.resize(got);
  file.head = std::move(head);
  real_.seek(handle, 0, Origin::kStart);
}

Status DryRunHost::create(const DosPath& path) {
  // Only the append open creates: the file it would make is the one that
  // its open for writing just missed.
  DryRunFile& file = file_named(path.canonical, Access::kReadWrite);
  file.path = path;
  const CreateProbe probe = inspector_.probe_create(path);
  if (!probe.status.ok()) {
    file.create = CreateOutcome::kRefused;
    file.status = probe.status;
    return probe.status;
  }
  // Both outcomes answer success, but only kCreated makes the next open succeed here; after
  // kLeadsNowhere it goes to the real host again.
  file.create = probe.makes_file ? CreateOutcome::kCreated : CreateOutcome::kLeadsNowhere;
  return {};
}

TransferResult DryRunHost::read(Handle handle, char* buffer, std::size_t size) {
  DryRunFile* file = file_of(handle);
  // Tested before is_own(), since a terminal may also be open on a real handle.
  if (file != nullptr && file->terminal) {
    std::fill(buffer, buffer + size, ' ');
    return {size, {}};
  }
  if (is_own(handle)) return {0, {}};
  return real_.read(handle, buffer, size);
}

TransferResult DryRunHost::write(Handle handle, const char* data, std::size_t size) {
  DryRunFile* file = file_of(handle);
  if (file == nullptr) return {size, {}};
  std::size_t taken = size;
  if (!file->device) {
    taken = inspector_.probe_room(file->path, file->position, size);
    // Only the first shortfall is kept. If 100 characters are asked and 60 fit, it holds {100,
    // 60}, the position moves by 60, and the caller sees a count of 60 with no error.
    if (taken < size && !file->short_write) file->short_write = {size, taken};
  }
  if (file->write_position < 0) file->write_position = file->position;
  file->written.append(data, taken);
  file->position += static_cast<std::int64_t>(taken);
  return {taken, {}};
}

SeekResult DryRunHost::seek(Handle handle, std::int64_t offset, Origin origin) {
  DryRunFile* file = file_of(handle);
  SeekResult result{offset, {}};
  if (!is_own(handle)) result = real_.seek(handle, offset, origin);
  // The record follows the position reached, not the offset: a seek to the end of a 500-character
  // file makes the next write ask for room at 500. A failed seek leaves it alone.
  if (file != nullptr && result.status.ok()) file->position = result.position;
  return result;
}

Status DryRunHost::truncate(Handle handle, std::int64_t length) {
  DryRunFile* file = file_of(handle);
  if (file != nullptr && file->write_position < 0 && file->cut_to < 0) file->cut_to = length;
  return {};
}

Status DryRunHost::flush(Handle /*handle*/) { return {}; }

Status DryRunHost::close(Handle handle) {
  // Only the link goes; the record stays in files_. A link left behind would tie a reused handle
  // number to the old file.
  handles_.erase(handle);
  if (is_own(handle)) return {};
  return real_.close(handle);
}

DeviceInfo DryRunHost::device_info(Handle handle) {
  if (const DryRunFile* file = file_of(handle); file != nullptr && is_own(handle)) {
    return {file->device, false, false};
  }
  return real_.device_info(handle);
}

Status DryRunHost::set_raw(Handle /*handle*/) { return {}; }

Status DryRunHost::lock(Handle handle, int /*timeout_ms*/) {
  DryRunFile* file = file_of(handle);
  if (file == nullptr) return {};
  // A file that exists only here has no holder.
  if (!is_own(handle)) {
    const LockProbe probe = inspector_.lock_probe(handle);
    file->lock_holder = probe.holder;
    file->takes_locks = probe.takes_locks;
  }
  if (!file->takes_locks) return status::kInvalidFunction;
  // Tests whether a holder is present, not its number, so holder 0 also refuses. The refusal comes
  // at once, without waiting out the timeout.
  if (file->lock_holder) return status::kLockHeld;
  file->locked = true;
  return {};
}

OpenResult DryRunHost::open_device(Device device, const SerialOptions& options) {
  DryRunFile& file = new_file();
  file.device = true;
  file.named_device = device;
  // The keyboard and the serial lines: nothing is read from them.
  file.terminal = true;
  const DeviceProbe probe = inspector_.probe_device(device, options);
  file.status = probe.status;
  file.doubt = probe.doubt;
  file.otherwise = probe.otherwise;
  if (!file.status.ok()) return {kNoHandle, file.status};
  // The record was added last in this call, so its index is the size less one.
  return {own_handle(files_.size() - 1), {}};
}

}  // namespace kestrin::host
