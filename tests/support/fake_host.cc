/*
 * Serves the run-time's file, device, clock and console calls from plain data in memory, so that
 * tests can plant faults and read back the results. A file call first logs itself, then passes
 * strike(), which counts it and may replace its result with the planned fault; only then come the
 * handle, the access mode, the file's own fault and the work on its content. The log line must
 * come first, because strike() copies the last one. Handles hold a name or device and a position,
 * while content stays in the public maps, so two handles on one file see the same characters. The
 * inspector reads that same state and logs its questions, but neither counts them nor changes any
 * file.
 */
#include "fake_host.h"

#include <algorithm>
#include <string>
#include <utility>

namespace kestrin::host {
namespace {

// Tests match log lines that contain handle numbers, such as "write 5 3", so changing this value
// breaks them.
constexpr Handle kFirstHandle = 5;

// Gives both codes the same value, so a call on an unknown handle reports error 6 with extended
// code 6. Pairs that differ come from the faults a test sets.
Status dos_error(DosCode code) { return {code, code}; }

// "C:\WORK\MESSAGES" -> "C:\WORK"; "C:\MESSAGES" -> "C:\".
std::string directory_of(const std::string& name) {
  const std::size_t last = name.rfind('\\');
  // A name without a separator yields an empty directory, which is not among the default
  // directories, so open() and create() report a path not found for it.
  if (last == std::string::npos) return {};
  // A root keeps its backslash because `directories` stores it as "C:\". The test for last > 0
  // keeps the index from running below the start when the name begins with a backslash.
  if (last > 0 && name[last - 1] == ':') return name.substr(0, last + 1);
  return name.substr(0, last);
}

// The device as the call log names it.
std::string logged_name(Device device) {
  switch (device) {
    case Device::kKeyboard:
      return "kybd";
    case Device::kCom1:
      return "com1";
    case Device::kCom2:
      return "com2";
  }
  return "?";
}

}  // namespace

int FakeHost::open_handles() const { return static_cast<int>(handles_.size()); }

int FakeHost::locked_handles() const {
  return static_cast<int>(std::count_if(handles_.begin(), handles_.end(),
                                        [](const auto& entry) { return entry.second.locked; }));
}

// With fail_at 3, calls 1 and 2 pass and call 3 is struck; call 4 passes again unless
// fail_persistent is set.
bool FakeHost::strike(bool write) {
  // Counting goes on while the countdown is off, so a run with fail_at 0 leaves in file_calls the
  // number of places where a later run can fail.
  ++file_calls;
  // Relies on the caller having logged itself already; otherwise this would copy the line of an
  // earlier call, or read from an empty vector.
  counted_calls.push_back(calls.back());
  if (fail_at == 0 || file_calls < fail_at) return false;
  // Past the first strike, a fail_status without an error means a short write. That has no meaning
  // for other calls, so they are let through.
  if (file_calls > fail_at && (!fail_persistent || (fail_status.ok() && !write))) return false;
  fault_fired = true;
  ++faults_fired;
  return true;
}

// The pointer leads into a std::map, so opening or closing other handles leaves it valid, but
// closing this handle ends it.
FakeHost::OpenFile* FakeHost::find(Handle handle) {
  const auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : &it->second;
}

// at(): a test that removes a file while it is open gets an exception, not a
// silently recreated empty file.
FakeFile& FakeHost::file_of(const OpenFile& open_file) {
  return open_file.device ? devices.at(*open_file.device) : files.at(open_file.name);
}

Handle FakeHost::add_handle(OpenFile open_file) {
  // Reuses gaps: with 5 and 6 open, closing 5 makes the next open return 5 again and not 7.
  Handle handle = kFirstHandle;
  while (handles_.count(handle) != 0) ++handle;
  handles_.emplace(handle, std::move(open_file));
  return handle;
}

OpenResult FakeHost::open(const DosPath& path, Access access) {
  const std::string& name = path.canonical;
  calls.push_back("open " + name);
  if (strike()) return {kNoHandle, fail_status};
  if (directories.count(name) != 0) return {kNoHandle, status::kAccessDenied};
  const auto it = files.find(name);
  if (it == files.end()) {
    // Tells a missing file from a missing directory: with the default directories, C:\WORK\X gives
    // file not found and C:\NONE\X gives path not found.
    const bool directory_exists = directories.count(directory_of(name)) != 0;
    return {kNoHandle, dos_error(directory_exists ? dos::kFileNotFound : dos::kPathNotFound)};
  }
  if (!it->second.open_error.ok()) return {kNoHandle, it->second.open_error};
  // Checked only for an access that can write, so a file with this fault still opens for reading.
  if (access != Access::kRead && !it->second.attribute_error.ok()) {
    return {kNoHandle, it->second.attribute_error};
  }
  // The position starts at 0 for every access, so a caller that wants to append must seek to the
  // end first.
  return {add_handle({name, std::nullopt, access}), {}};
}

Status FakeHost::create(const DosPath& path) {
  const std::string& name = path.canonical;
  calls.push_back("create " + name);
  if (strike()) return fail_status;
  if (directories.count(name) != 0) return status::kAccessDenied;
  const auto it = files.find(name);
  if (it != files.end()) return it->second.create_error;
  if (directories.count(directory_of(name)) == 0) return dos_error(dos::kPathNotFound);
  // The indexing itself does the work: it inserts an empty file under the name. No handle is made,
  // so the caller still has to open it.
  files[name];
  return {};
}

TransferResult FakeHost::read(Handle handle, char* buffer, std::size_t size) {
  calls.push_back("read " + std::to_string(handle) + " " + std::to_string(size));
  if (strike()) return {0, fail_status};
  OpenFile* open_file = find(handle);
  if (open_file == nullptr) return {0, dos_error(dos::kInvalidHandle)};
  if (open_file->access == Access::kWrite) return {0, status::kAccessDenied};
  FakeFile& file = file_of(*open_file);
  if (!file.read_error.ok()) return {0, file.read_error};
  if (file.character_device) {
    // Delivered characters are removed and no position is kept: with input "abc", reads of 2 give
    // "ab", then "c", then nothing.
    const std::size_t count = std::min(size, file.input.size());
    std::copy_n(file.input.begin(), count, buffer);
    file.input.erase(0, count);
    return {count, {}};
  }
  const auto position = static_cast<std::size_t>(open_file->position);
  // The end of the file is 0 characters without an error. Returning here also keeps the unsigned
  // subtraction below from wrapping when a seek has gone past the end.
  if (position >= file.content.size()) return {0, {}};
  std::size_t count = std::min(size, file.content.size() - position);
  // The limit belongs to the file and shrinks across reads and handles: with 100 characters and a
  // limit of 30, reads of 20 deliver 20, 10 and then 0.
  if (file.read_limit) {
    count = std::min(count, *file.read_limit);
    *file.read_limit -= count;
  }
  std::copy_n(file.content.begin() + static_cast<std::ptrdiff_t>(position), count, buffer);
  open_file->position += static_cast<std::int64_t>(count);
  return {count, {}};
}

TransferResult FakeHost::write(Handle handle, const char* data, std::size_t size) {
  calls.push_back("write " + std::to_string(handle) + " " + std::to_string(size));
  std::size_t count = size;
  if (strike(true)) {
    // Without an error in fail_status the call goes on as a short write: with 512 characters and
    // fail_short_count 100, the first 100 are really stored, provided that the checks below pass.
    if (!fail_status.ok()) return {0, fail_status};
    count = std::min(count, fail_short_count);
  }
  OpenFile* open_file = find(handle);
  if (open_file == nullptr) return {0, dos_error(dos::kInvalidHandle)};
  if (open_file->access == Access::kRead) return {0, status::kAccessDenied};
  FakeFile& file = file_of(*open_file);
  if (!file.write_error.ok()) return {0, file.write_error};
  // Applied after any planned short count, so the smaller of the two wins. With a limit of 10, two
  // writes of 8 take 8 and then 2.
  if (file.write_limit) {
    count = std::min(count, *file.write_limit);
    *file.write_limit -= count;
  }
  if (file.character_device) {
    file.content.append(data, count);
    return {count, {}};
  }
  // Writing past the end leaves zeros in the gap, as a sparse file does.
  const auto position = static_cast<std::size_t>(open_file->position);
  // Only grows the content, so overwriting the middle keeps the tail. With 10 characters, 3
  // written at position 12 make 15, with zeros at 10 and 11.
  if (file.content.size() < position + count) file.content.resize(position + count);
  std::copy_n(data, count, file.content.begin() + static_cast<std::ptrdiff_t>(position));
  open_file->position += static_cast<std::int64_t>(count);
  return {count, {}};
}

SeekResult FakeHost::seek(Handle handle, std::int64_t offset, Origin origin) {
  calls.push_back("seek " + std::to_string(handle) + " " + std::to_string(offset) +
                  (origin == Origin::kEnd ? " end" : " start"));
  if (strike()) return {0, fail_status};
  OpenFile* open_file = find(handle);
  if (open_file == nullptr) return {0, dos_error(dos::kInvalidHandle)};
  FakeFile& file = file_of(*open_file);
  if (!file.seek_error.ok()) return {0, file.seek_error};
  if (file.character_device) return {0, {}};
  const std::int64_t base =
      origin == Origin::kEnd ? static_cast<std::int64_t>(file.content.size()) : 0;
  // With 100 characters, -128 from the end gives -28 and is refused, while -100 gives 0 and is
  // accepted. A position past the end is accepted too and changes nothing until a write.
  if (base + offset < 0) return {open_file->position, dos_error(dos::kSeekError)};
  open_file->position = base + offset;
  return {open_file->position, {}};
}

Status FakeHost::truncate(Handle handle, std::int64_t length) {
  calls.push_back("truncate " + std::to_string(handle) + " " + std::to_string(length));
  if (strike()) return fail_status;
  OpenFile* open_file = find(handle);
  if (open_file == nullptr) return dos_error(dos::kInvalidHandle);
  if (open_file->access == Access::kRead) return status::kAccessDenied;
  FakeFile& file = file_of(*open_file);
  if (!file.truncate_error.ok()) return file.truncate_error;
  // Must precede the cast below, which would turn a negative length into an enormous size.
  if (length < 0) return dos_error(dos::kSeekError);
  // A length beyond the present end extends the file with zeros. On a character device the call
  // succeeds and has no effect.
  if (!file.character_device) file.content.resize(static_cast<std::size_t>(length));
  return {};
}

Status FakeHost::flush(Handle handle) {
  calls.push_back("flush " + std::to_string(handle));
  if (strike()) return fail_status;
  OpenFile* open_file = find(handle);
  if (open_file == nullptr) return dos_error(dos::kInvalidHandle);
  const Status flush_error = file_of(*open_file).flush_error;
  if (flush_error.ok()) ++flushes;
  return flush_error;
}

Status FakeHost::close(Handle handle) {
  calls.push_back("close " + std::to_string(handle));
  // The result is kept instead of returned at once, because even a struck close has to free its
  // handle below.
  const bool struck = strike();
  const auto it = handles_.find(handle);
  if (it == handles_.end()) return struck ? fail_status : dos_error(dos::kInvalidHandle);
  // Copied before the erase, which destroys the entry that leads to the file.
  const Status close_error = file_of(it->second).close_error;
  handles_.erase(it);
  return struck ? fail_status : close_error;
}

// Logged but not passed to strike(), so asking about a device does not shift the countdown. An
// unknown handle gives an empty answer, as the result has no place for an error.
DeviceInfo FakeHost::device_info(Handle handle) {
  calls.push_back("device_info " + std::to_string(handle));
  const OpenFile* open_file = find(handle);
  if (open_file == nullptr) return {};
  const FakeFile& file = file_of(*open_file);
  return {file.character_device, file.console_input, file.console_output};
}

Status FakeHost::set_raw(Handle handle) {
  calls.push_back("set_raw " + std::to_string(handle));
  if (strike()) return fail_status;
  const OpenFile* open_file = find(handle);
  if (open_file == nullptr) return dos_error(dos::kInvalidHandle);
  return file_of(*open_file).raw_error;
}

Status FakeHost::lock(Handle handle, int timeout_ms) {
  calls.push_back("lock " + std::to_string(handle));
  // Recorded before strike(), so a test can check the timeout even of a lock that was made to
  // fail.
  last_lock_timeout_ms = timeout_ms;
  if (strike()) return fail_status;
  OpenFile* open_file = find(handle);
  if (open_file == nullptr) return dos_error(dos::kInvalidHandle);
  const Status lock_error = file_of(*open_file).lock_error;
  // The mark sits on the handle and goes with it at close. Whether a lock is refused depends on
  // lock_error, not on marks that other handles carry.
  if (lock_error.ok()) open_file->locked = true;
  return lock_error;
}

OpenResult FakeHost::open_device(Device device, const SerialOptions& options) {
  calls.push_back("open_device " + logged_name(device));
  last_serial_options = options;
  if (strike()) return {kNoHandle, fail_status};
  const auto it = devices.find(device);
  if (it == devices.end()) return {kNoHandle, dos_error(dos::kNoSuchUnit)};
  if (!it->second.open_error.ok()) return {kNoHandle, it->second.open_error};
  // Set here so that read(), write() and seek() take their character device branch even if the
  // test left the flag out.
  it->second.character_device = true;
  return {add_handle({"", device, Access::kReadWrite}), {}};
}

char FakeHost::current_drive() { return drive; }

std::optional<DirectoryPath> FakeHost::current_directory(char drive_letter) {
  if (drive_letter == drive) return cwd;
  const auto it = other_drives.find(drive_letter);
  if (it == other_drives.end()) return std::nullopt;
  return it->second;
}

std::string FakeHost::raw_command_tail() { return tail; }

std::optional<std::string_view> FakeHost::environment_value(std::string_view name) {
  return value_in({env.begin(), env.end()}, name);
}

LocalTime FakeHost::local_time() {
  calls.emplace_back("local_time");
  if (clock_reads.empty()) return now;
  // Copied before the erase below. Queued times let a test move the clock between two reads, for
  // instance past midnight, and once they run out `now` is returned each time.
  const LocalTime next = clock_reads.front();
  clock_reads.erase(clock_reads.begin());
  return next;
}

bool FakeHost::is_terminal(StdStream stream) {
  return stream == StdStream::kInput ? stdin_terminal : stdout_terminal;
}

int FakeHost::terminal_columns() { return columns; }

bool FakeHost::utf8_console() { return utf8; }

void FakeHost::write_console(std::string_view bytes) {
  console.append(bytes);
  // One entry per call, which lets a test tell one write of a whole text from several writes of
  // its parts.
  console_writes.push_back(bytes.size());
}

void FakeHost::wait_for_key() {
  calls.emplace_back("wait_for_key");
  ++key_waits;
}

HostView FakeInspector::describe(const DosPath& path) {
  const auto it = views.find(path.canonical);
  return it == views.end() ? HostView{} : it->second;
}

DeviceProbe FakeInspector::probe_device(Device device, const SerialOptions& /*options*/) {
  host_.calls.push_back("probe device " + logged_name(device));
  DeviceProbe probe;
  // A doubt is added to the answer and does not replace it: the status below is still filled in,
  // and `otherwise` holds what applies if the device turns out to be missing.
  if (const auto doubt = device_doubts.find(device); doubt != device_doubts.end()) {
    probe.doubt = doubt->second;
    probe.otherwise = dos_error(dos::kNoSuchUnit);
  }
  const auto it = host_.devices.find(device);
  probe.status = it == host_.devices.end() ? dos_error(dos::kNoSuchUnit) : it->second.open_error;
  return probe;
}

bool FakeInspector::read_open_changes_nothing(const DosPath& path) {
  host_.calls.push_back("probe open " + path.canonical);
  const auto it = host_.files.find(path.canonical);
  // A name that is not in `files` counts as changing nothing.
  return it == host_.files.end() || !it->second.opens_loudly;
}

Status FakeInspector::probe_write(Handle handle) {
  host_.calls.push_back("probe write " + std::to_string(handle));
  const FakeHost::OpenFile* open_file = host_.find(handle);
  if (open_file == nullptr) return dos_error(dos::kInvalidHandle);
  // Looks at attribute_error alone, so a planned write_error or a full disk is not foretold here.
  return host_.file_of(*open_file).attribute_error;
}

// Makes the checks of create() in the same order, so the two must be changed together. It leaves
// out strike() and inserts no file.
CreateProbe FakeInspector::probe_create(const DosPath& path) {
  const std::string& name = path.canonical;
  host_.calls.push_back("probe create " + name);
  if (host_.directories.count(name) != 0) return {status::kAccessDenied, false};
  const auto it = host_.files.find(name);
  if (it != host_.files.end()) return {it->second.create_error, false};
  if (host_.directories.count(directory_of(name)) == 0)
    return {dos_error(dos::kPathNotFound), false};
  return {};
}

LockProbe FakeInspector::lock_probe(Handle handle) {
  host_.calls.push_back("probe lock " + std::to_string(handle));
  const FakeHost::OpenFile* open_file = host_.find(handle);
  if (open_file == nullptr) return {};
  const FakeFile& file = host_.file_of(*open_file);
  // Any lock_error other than the invalid function code still means that the file system can lock,
  // even though the lock itself would be refused.
  return {file.lock_error.error != dos::kInvalidFunction, file.holder};
}

std::size_t FakeInspector::probe_room(const DosPath& path, std::int64_t at, std::size_t size) {
  host_.calls.push_back("probe room " + path.canonical + " " + std::to_string(at));
  const auto it = host_.files.find(path.canonical);
  if (it == host_.files.end() || !it->second.write_limit) return size;
  // The limit is read but not used up, so asking twice gives the same answer. With a limit of 10
  // and a size of 8 the result is 8; `at` appears only in the log.
  return std::min(size, *it->second.write_limit);
}

}  // namespace kestrin::host
