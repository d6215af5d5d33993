// The host of a dry run: it stands in front of the real host, lets the
// program read what it reads, and keeps a record of everything the run would
// change instead of changing it. It never writes, creates or locks a file,
// never applies a device's settings and never reads a terminal, so the
// program's own flow can run over it and show what a real run would do.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"

namespace kestrin::host {

// What the run's create of a file came to.
enum class CreateOutcome : std::uint8_t {
  kNotAsked,
  kCreated,  // the run would have created it
  kRefused,  // the run may not create it
  // The create found an entry of that name already (a link that leads
  // nowhere), so the open after it still finds no file.
  kLeadsNowhere,
};

// A file or device that the run opened, as the dry run saw it.
struct DryRunFile {
  // The canonical name; empty for a device named with a colon.
  std::string canonical;
  Access access = Access::kRead;  // as the run asked for it
  HostView view;                  // what the name designates on the host
  Status status;                  // what the open answered, or the create after it refused
  CreateOutcome create = CreateOutcome::kNotAsked;
  bool device = false;    // a character device
  bool terminal = false;  // a terminal, which is never read
  bool locked = false;    // the run would have locked it
  // False when its file system cannot lock: the run writes it unlocked.
  bool takes_locks = true;
  // The process that holds a lock on it now (0: one the host cannot name),
  // for which the run would wait.
  std::optional<long> lock_holder;
  std::optional<Device> device_kind;  // the device named with a colon
  // What the host could not find out about the device, and the status of
  // its open if it is not what it looks like.
  DeviceDoubt doubt = DeviceDoubt::kNone;
  Status otherwise;
  // A disk file's length at its first open, and its first characters (up to
  // kHeadLength), read for the person who set it up; -1 when not read.
  std::int64_t length = -1;
  std::string head;
  std::int64_t position = 0;         // where its next write would go
  std::int64_t write_position = -1;  // where the first write went, -1 for none
  std::string written;               // what the run would have written to it
  // The length that the run would cut it to before its first write (what a
  // power cut left at its end), -1 for none.
  std::int64_t cut_to = -1;
  // The first write that would fall short (the file-size limit, a full
  // disk): how many characters it asked for, and how many it would take.
  std::optional<std::pair<std::size_t, std::size_t>> short_write;
  DosPath path;  // the name as the run gave it, for the host's questions
};

class DryRunHost final : public Host {
 public:
  explicit DryRunHost(Host& real) : real_(real) {}

  // How much of a disk file is read at its first open for the record.
  static constexpr std::size_t kHeadLength = 8192;

  // Disk files open read-only on the real host, whatever access was asked;
  // an open for writing that the host says it would refuse (permissions,
  // append-only or immutable) is refused as the real one would be, and so
  // is a create that the host says it would refuse or that has no name to
  // make. A missing file that the run creates is opened as an empty file
  // that exists only here, and so is every device named with a colon, once
  // the host has told that it is there and takes the options. A lock that
  // another process holds now refuses the lock as a wait that runs out
  // would, and a file system that cannot lock refuses it as it would refuse
  // the run's; other locks, truncates and raw modes are recorded and report
  // success, and so does a flush, which has nothing to write. A write to a
  // disk file takes what the host says the file-size limit and the free
  // space would let in, and is recorded. A terminal reads as blanks;
  // everything else is the real host's answer.
  OpenResult open(const DosPath& path, Access access) override;
  Status create(const DosPath& path) override;
  TransferResult read(Handle handle, char* buffer, std::size_t size) override;
  TransferResult write(Handle handle, const char* data, std::size_t size) override;
  SeekResult seek(Handle handle, std::int64_t offset, Origin origin) override;
  Status truncate(Handle handle, std::int64_t length) override;
  Status close(Handle handle) override;
  Status flush(Handle handle) override;
  DeviceInfo device_info(Handle handle) override;
  Status set_raw(Handle handle) override;
  Status lock(Handle handle, int timeout_ms) override;
  OpenResult open_device(Device device, const SerialOptions& options) override;

  HostView describe(const DosPath& path) override { return real_.describe(path); }
  char current_drive() override { return real_.current_drive(); }
  std::optional<DirectoryPath> current_directory(char drive) override {
    return real_.current_directory(drive);
  }
  std::vector<DriveFolder> drives() override { return real_.drives(); }
  std::vector<std::string> drive_variable_look_alikes() override {
    return real_.drive_variable_look_alikes();
  }
  std::string raw_command_tail() override { return real_.raw_command_tail(); }
  std::optional<std::string_view> environment_value(std::string_view name) override {
    return real_.environment_value(name);
  }
  LocalTime local_time() override { return real_.local_time(); }

  // The console is a file to the run (the stream form, no key wait); what it
  // prints is kept in console().
  bool is_terminal(StdStream /*stream*/) override { return false; }
  int terminal_columns() override { return 0; }
  bool utf8_console() override { return false; }
  void write_console(std::string_view bytes) override { console_ += bytes; }
  void wait_for_key() override {}

  // Every file and device the run opened, in the order of their first open.
  [[nodiscard]] const std::vector<DryRunFile>& files() const { return files_; }
  // What the run printed on its console.
  [[nodiscard]] const std::string& console() const { return console_; }

 private:
  // Handles of files and devices that exist only in the dry run.
  static constexpr Handle kFirstOwnHandle = 1 << 20;

  DryRunFile& file_named(const std::string& canonical, Access access);
  DryRunFile* file_of(Handle handle);
  void keep_head(DryRunFile& file, Handle handle);
  Handle own_handle(std::size_t file);
  [[nodiscard]] static bool is_own(Handle handle) { return handle >= kFirstOwnHandle; }

  Host& real_;
  std::vector<DryRunFile> files_;
  std::map<Handle, std::size_t> handles_;  // to the index in files_
  Handle next_own_handle_ = kFirstOwnHandle;
  std::string console_;
};

}  // namespace kestrin::host
