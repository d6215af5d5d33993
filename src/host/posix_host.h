// The host on a POSIX system: drive C: as the host root, or the folders that
// the drive variables name as drives; the working directory as the current
// directory; host files found by their 8.3 names; the controlling terminal as
// console.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "host/dry_run_questions.h"
#include "host/host.h"
#include "host/posix_internal.h"

namespace kestrin::host {

class PosixHost final : public Host {
 public:
  // Keeps the program's arguments for raw_command_tail() and ignores SIGPIPE and
  // SIGXFSZ, so that writes fail with an error instead. The first `skipped`
  // arguments after the program name are no part of the command tail.
  PosixHost(int argc, char** argv, int skipped = 0);
  // Closes every handle still open, putting back the terminal settings that
  // were changed on it.
  ~PosixHost() override;

  // The services, with the contracts that host.h gives them.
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

  char current_drive() override;
  std::optional<DirectoryPath> current_directory(char drive) override;

  std::string raw_command_tail() override;
  std::optional<std::string_view> environment_value(std::string_view name) override;
  LocalTime local_time() override;

  bool is_terminal(StdStream stream) override;
  int terminal_columns() override;
  bool utf8_console() override;
  void write_console(std::string_view bytes) override;
  void wait_for_key() override;

 private:
  // It reads the drive folders and resolves names as this host does.
  friend class PosixInspector;

  // A handle this host opened: its file type as fstat() gave it at the open,
  // and whether its terminal settings are put back at its close.
  struct OpenFile {
    Handle handle = kNoHandle;
    mode_t type = 0;
    bool changed_terminal = false;
  };

  // The record of `handle`, or nullptr when this host did not open it.
  OpenFile* find_open_file(Handle handle);
  // Starts the record of a handle just opened.
  OpenFile& remember(Handle handle, mode_t type);

  static constexpr std::size_t kDriveCount = 26;
  using DriveFolders = std::array<std::optional<std::string>, kDriveCount>;

  // Where the working directory lies: the current drive, and when the
  // working directory is inside that drive's folder, its path below it
  // ({} at the folder itself).
  struct WorkingPlace {
    char drive = 'C';
    std::optional<DirectoryPath> directory;
    bool inside = false;
  };

  // The host folder of every drive that exists, ending in '/': the folders
  // that KESTRIN_DRIVE_A to KESTRIN_DRIVE_Z name (empty for an empty
  // value), or C: as the host root when none is set. Read from the
  // environment at the first need.
  const DriveFolders& drive_folders();
  WorkingPlace working_place();
  // The folder and working directory that names of `path`'s drive resolve in.
  DriveRoot root_of(const DosPath& path);

  int argc_;
  char** argv_;
  int first_argument_;
  std::optional<DriveFolders> drive_folders_;
  // What current_directory() gave last for the drive that holds the working
  // directory: names built from it are looked up from the working directory
  // itself.
  std::optional<DirectoryPath> working_directory_;
  char working_drive_ = 0;
  std::vector<OpenFile> open_files_;
};

// The questions of a dry run on POSIX, answered by looking at what `host`
// would open: its drive folders, its names, its handles. The answers are in
// posix_probe.cc; describe() is posix_names.cc's, beside the names that open
// and create resolve, and drive_variable_look_alikes() stands beside the
// drive variables in posix_host.cc.
class PosixInspector final : public Inspector {
 public:
  explicit PosixInspector(PosixHost& host) : host_(host) {}

  // The questions, with the contracts that dry_run_questions.h gives them.
  HostView describe(const DosPath& path) override;
  std::vector<DriveFolder> drives() override;
  std::vector<std::string> drive_variable_look_alikes() override;
  // A POSIX shell has taken the command line apart before the program sees it.
  bool tail_as_typed() override { return false; }

  DeviceProbe probe_device(Device device, const SerialOptions& options) override;
  bool read_open_changes_nothing(const DosPath& path) override;
  Status probe_write(Handle handle) override;
  CreateProbe probe_create(const DosPath& path) override;
  LockProbe lock_probe(Handle handle) override;
  std::size_t probe_room(const DosPath& path, std::int64_t at, std::size_t size) override;

 private:
  PosixHost& host_;
};

}  // namespace kestrin::host
