// An in-memory Host for the run-time tests: a file system of canonical names,
// a call log, and faults as plain data, per file or as an Nth-call countdown.
// Its inspector answers the questions of a dry run from the same state and
// from answers of its own, also as data.
//
// A test sets the public state directly, runs the code under test, and then
// looks at the files, the console bytes and the call log. Names are taken as
// the run-time hands them over (canonical, upper case): the fake folds no case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/dry_run_questions.h"
#include "host/host.h"

namespace kestrin::host {

// A status as tables of cases write it: the numbers of its two codes.
struct Codes {
  int error = 0;
  int extended = 0;
  // NOLINTNEXTLINE(google-explicit-constructor)
  operator Status() const { return {DosCode(error), DosCode(extended)}; }
};

// Codes print as their numbers, and tables compare them with numbers.
inline void PrintTo(DosCode code, std::ostream* out) { *out << static_cast<int>(code); }
constexpr bool operator==(DosCode code, int number) { return static_cast<int>(code) == number; }

// A disk file, or a character device when `character_device` is set.
struct FakeFile {
  // A disk file's characters; what was written to a character device.
  std::string content;
  bool character_device = false;
  bool console_input = false;
  bool console_output = false;
  // The characters a character device delivers to reads, taken from the
  // front; once it is empty every read delivers 0 characters.
  std::string input;

  // Faults: a call on this file reports its status instead of doing its work
  // (close still frees the handle). A file that exists with open_error
  // {2, 2} stands for a missing file whose create() reports create_error.
  Status open_error, create_error, read_error, write_error, close_error, seek_error, truncate_error,
      lock_error, raw_error, flush_error;
  // An append-only or immutable file: an open for writing reports it, and
  // the inspector's probe_write() tells it.
  Status attribute_error;
  // A serial line under a file name, which the inspector's
  // read_open_changes_nothing() tells.
  bool opens_loudly = false;
  // Another process that holds a lock on the file now, as the inspector's
  // lock_probe() tells it (the lock itself is lock_error; error 1 there is a
  // file system that cannot lock, which lock_probe() tells too).
  std::optional<long> holder;
  // A full disk: at most this many more characters are taken in all; writes
  // beyond them come back short, with no error.
  std::optional<std::size_t> write_limit;
  // A disk file that another process cuts meanwhile: at most this many more
  // characters are delivered to reads; beyond them reads deliver 0.
  std::optional<std::size_t> read_limit;
};

class FakeHost;

// The questions of a dry run, answered from the fake host's state: a device
// as its open would (missing: 20; else its open_error), a create as
// create() would, without making the file, a file's own faults and limits;
// and from the answers below. They are logged in the host's `calls` as
// "probe device kybd", "probe open C:\WORK\X", "probe create C:\WORK\X",
// "probe write 5", "probe lock 5" and "probe room C:\WORK\X 0".
class FakeInspector final : public Inspector {
 public:
  explicit FakeInspector(FakeHost& host) : host_(host) {}

  // --- Answers a test sets ---------------------------------------------------

  // What describe() tells of each canonical name; an empty view, as of a
  // host that cannot tell, for any other.
  std::map<std::string, HostView> views;
  // What probe_device() could not find out about each device.
  std::map<Device, DeviceDoubt> device_doubts;
  // What drives() tells.
  std::vector<DriveFolder> drive_list;
  // What drive_variable_look_alikes() tells.
  std::vector<std::string> look_alike_list;
  bool typed_tail = false;  // what tail_as_typed() tells: the line as cmd passes it

  // --- Inspector -------------------------------------------------------------

  HostView describe(const DosPath& path) override;
  std::vector<DriveFolder> drives() override { return drive_list; }
  std::vector<std::string> drive_variable_look_alikes() override { return look_alike_list; }
  bool tail_as_typed() override { return typed_tail; }
  DeviceProbe probe_device(Device device, const SerialOptions& options) override;
  bool read_open_changes_nothing(const DosPath& path) override;
  Status probe_write(Handle handle) override;
  CreateProbe probe_create(const DosPath& path) override;
  LockProbe lock_probe(Handle handle) override;
  std::size_t probe_room(const DosPath& path, std::int64_t at, std::size_t size) override;

 private:
  FakeHost& host_;
};

class FakeHost final : public Host {
 public:
  // --- State a test sets and inspects --------------------------------------

  // Files by canonical name ("C:\WORK\MESSAGES").
  std::map<std::string, FakeFile> files;
  // The directories that exist ("C:\" for a root, "C:\WORK" below it). A
  // file's directory is its name up to the last separator.
  std::set<std::string> directories = {"C:\\", "C:\\WORK"};
  // The devices open_device() finds; a missing entry is a device not there.
  std::map<Device, FakeFile> devices;
  SerialOptions last_serial_options;
  int last_lock_timeout_ms = 0;

  char drive = 'C';
  DirectoryPath cwd = {"WORK"};                // current directory of `drive`
  std::map<char, DirectoryPath> other_drives;  // current directories of the others
  std::string tail;
  std::vector<std::string> env;
  LocalTime now;
  std::vector<LocalTime> clock_reads;  // taken from the front, then `now`
  bool stdin_terminal = false;
  bool stdout_terminal = false;
  int columns = 80;
  bool utf8 = true;

  std::string console;                      // every byte written to the console
  std::vector<std::size_t> console_writes;  // the size of each console write
  int key_waits = 0;
  int flushes = 0;  // flushes that succeeded

  // One line per file, device, clock and key call, such as "open C:\WORK\X",
  // "read 5 512", "seek 5 -128 end". Console writes and the name, program
  // and terminal queries are not logged.
  std::vector<std::string> calls;

  // Countdown: the fail_at-th file call (open, create, read, write, seek,
  // truncate, flush, close, lock, set_raw, open_device) reports fail_status; 0 is
  // off. A write whose fail_status has error 0 comes back short instead,
  // with at most fail_short_count characters taken; every other call needs
  // an error in fail_status. A struck close still frees its handle.
  int fail_at = 0;
  // Whether every counted call after the fail_at-th fails too, as a disk that
  // stays full or a file system that has gone away does; a short-write fault
  // then strikes every later write and no other call.
  bool fail_persistent = false;
  // The calls that the countdown counts, as `calls` logs them, in order.
  std::vector<std::string> counted_calls;
  Status fail_status;
  std::size_t fail_short_count = 0;
  int file_calls = 0;        // file calls counted so far
  bool fault_fired = false;  // whether the countdown has struck
  int faults_fired = 0;      // how many calls it has struck

  // What a dry run asks beside this host.
  FakeInspector inspector{*this};

  // How many handles are open, and how many of them hold a lock.
  [[nodiscard]] int open_handles() const;
  [[nodiscard]] int locked_handles() const;

  // --- Host ----------------------------------------------------------------

  // The Host contracts hold; what the fake adds: handles are the lowest free
  // number from 5 up, and a handle that is not open gives error 6. A name in
  // `directories` refuses open and create (5, extended 5). create() of a file
  // that exists reports its create_error and leaves it as it is.
  OpenResult open(const DosPath& path, Access access) override;
  Status create(const DosPath& path) override;
  // A character device reads from `input` and appends writes to `content`.
  // A read-only handle refuses write and truncate, a write-only one read
  // (5, extended 5). Writing past the end fills the gap with zeros.
  TransferResult read(Handle handle, char* buffer, std::size_t size) override;
  TransferResult write(Handle handle, const char* data, std::size_t size) override;
  // A position before the start gives error 25 and leaves the position; a
  // character device stays at 0. truncate() leaves the position alone.
  SeekResult seek(Handle handle, std::int64_t offset, Origin origin) override;
  Status truncate(Handle handle, std::int64_t length) override;
  // Counts in `flushes`; the content is kept as it is either way.
  Status flush(Handle handle) override;
  Status close(Handle handle) override;
  DeviceInfo device_info(Handle handle) override;
  Status set_raw(Handle handle) override;
  // Records the timeout in last_lock_timeout_ms; another holder is lock_error.
  Status lock(Handle handle, int timeout_ms) override;
  // Records the options in last_serial_options; the device is then marked as
  // a character device and opened for reading and writing.
  OpenResult open_device(Device device, const SerialOptions& options) override;

  char current_drive() override;
  std::optional<DirectoryPath> current_directory(char drive_letter) override;

  std::string raw_command_tail() override;
  std::optional<std::string_view> environment_value(std::string_view name) override;
  LocalTime local_time() override;

  bool is_terminal(StdStream stream) override;
  int terminal_columns() override;
  bool utf8_console() override;
  void write_console(std::string_view bytes) override;
  void wait_for_key() override;

 private:
  // It answers from the handles too.
  friend class FakeInspector;

  struct OpenFile {
    std::string name;              // key in `files`, unless a device
    std::optional<Device> device;  // key in `devices`
    Access access = Access::kRead;
    std::int64_t position = 0;
    bool locked = false;
  };

  // Counts a file call (`write`: a write); true when the countdown strikes it.
  bool strike(bool write = false);
  OpenFile* find(Handle handle);
  FakeFile& file_of(const OpenFile& open_file);
  Handle add_handle(OpenFile open_file);

  std::map<Handle, OpenFile> handles_;
};

}  // namespace kestrin::host
