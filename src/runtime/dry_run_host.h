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
#include <vector>

#include "host/host.h"

namespace kestrin {

// A file or device that the run opened, as the dry run saw it.
struct DryRunFile {
  // The canonical name; empty for a device named with a colon.
  std::string canonical;
  host::Access access = host::Access::kRead;  // as the run asked for it
  host::HostView view;                        // what the name designates on the host
  host::Status status;          // what the open answered, or the create after it refused
  bool created = false;         // the run would have created it
  bool create_refused = false;  // the run may not create it
  bool device = false;          // a character device
  bool terminal = false;        // a terminal, which is never read
  bool locked = false;          // the run would have locked it
  // The process that holds a lock on it now (0: one the host cannot name),
  // for which the run would wait.
  std::optional<long> lock_holder;
  // The create found an entry of that name already (a link that leads
  // nowhere), so the open after it still finds no file.
  bool leads_nowhere = false;
  std::optional<host::Device> device_kind;  // the device named with a colon
  // A disk file's length at its first open, and its first characters (up to
  // kHeadLength), read for the person who set it up; -1 when not read.
  std::int64_t length = -1;
  std::string head;
  std::int64_t position = 0;         // where its next write would go
  std::int64_t write_position = -1;  // where the first write went, -1 for none
  std::string written;               // what the run would have written to it
};

class DryRunHost final : public host::Host {
 public:
  explicit DryRunHost(host::Host& real) : real_(real) {}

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
  // would; other locks, writes, truncates and raw modes are recorded and
  // report success, and so does a flush, which has nothing to write. A
  // terminal reads as blanks; everything else is the real host's answer.
  host::OpenResult open(const host::DosPath& path, host::Access access) override;
  host::Status create(const host::DosPath& path) override;
  host::TransferResult read(host::Handle handle, char* buffer, std::size_t size) override;
  host::TransferResult write(host::Handle handle, const char* data, std::size_t size) override;
  host::SeekResult seek(host::Handle handle, std::int64_t offset, host::Origin origin) override;
  host::Status truncate(host::Handle handle, std::int64_t length) override;
  host::Status close(host::Handle handle) override;
  host::Status flush(host::Handle handle) override;
  host::DeviceInfo device_info(host::Handle handle) override;
  host::Status set_raw(host::Handle handle) override;
  host::Status lock(host::Handle handle, int timeout_ms) override;
  host::OpenResult open_device(host::Device device, const host::SerialOptions& options) override;

  host::HostView describe(const host::DosPath& path) override { return real_.describe(path); }
  char current_drive() override { return real_.current_drive(); }
  std::optional<host::DirectoryPath> current_directory(char drive) override {
    return real_.current_directory(drive);
  }
  std::vector<host::DriveFolder> drives() override { return real_.drives(); }
  std::vector<std::string> environment_names() override { return real_.environment_names(); }
  std::string command_tail() override { return real_.command_tail(); }
  std::optional<std::string_view> environment_value(std::string_view name) override {
    return real_.environment_value(name);
  }
  host::LocalTime local_time() override { return real_.local_time(); }

  // The console is a file to the run (the stream form, no key wait); what it
  // prints is kept in console().
  bool is_terminal(host::StdStream /*stream*/) override { return false; }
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
  static constexpr host::Handle kFirstOwnHandle = 1 << 20;

  DryRunFile& file_named(const std::string& canonical, host::Access access);
  DryRunFile* file_of(host::Handle handle);
  void keep_head(DryRunFile& file, host::Handle handle);
  host::Handle own_handle(std::size_t file);
  [[nodiscard]] static bool is_own(host::Handle handle) { return handle >= kFirstOwnHandle; }

  host::Host& real_;
  std::vector<DryRunFile> files_;
  std::map<host::Handle, std::size_t> handles_;  // to the index in files_
  host::Handle next_own_handle_ = kFirstOwnHandle;
  std::string console_;
};

}  // namespace kestrin
