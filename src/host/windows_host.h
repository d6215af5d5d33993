// The host on Windows: real drive letters with a current directory each,
// host files found by name without regard to case (and by their 8.3 form
// where the file system has no short names), the Win32 console as console.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/dry_run_questions.h"
#include "host/host.h"

namespace kestrin::host {

class WindowsHost final : public Host {
 public:
  // Keeps nothing of the arguments: the command tail comes from the command
  // line that Windows keeps, which holds the blanks and quotes as typed.
  // The first `skipped` arguments after the program name are no part of the
  // command tail.
  WindowsHost(int argc, char** argv, int skipped = 0);
  // Closes every handle still open, releasing its lock and putting back the
  // console mode that was changed on it.
  ~WindowsHost() override;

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
  // Always: text for a console goes out through its UTF-16 interface, so
  // every CP437 glyph can be shown.
  bool utf8_console() override;
  void write_console(std::string_view bytes) override;
  void wait_for_key() override;

 private:
  int skipped_ = 0;
  // A handle this host opened. `native` is the Win32 HANDLE; `saved_mode` is
  // the console mode to put back at the close (a DWORD).
  // `console_output`: a console screen, which write() gives text, not bytes.
  struct OpenFile {
    Handle handle = kNoHandle;
    void* native = nullptr;
    bool locked = false;
    std::optional<unsigned long> saved_mode;
    bool console_output = false;
  };

  // The record of `handle`, or nullptr when this host did not open it.
  OpenFile* find_open_file(Handle handle);
  // The Win32 handle of `handle`, or INVALID_HANDLE_VALUE when there is none,
  // so that the call made with it fails as for a closed handle.
  void* native_of(Handle handle);
  Handle remember(void* native);

  std::vector<OpenFile> open_files_;
  Handle next_handle_ = 3;
  // The environment strings ("NAME=value"), in the host's order.
  std::vector<std::string_view> environment();
  // The block GetEnvironmentStringsA gave, which environment()'s views point into.
  char* environment_block_ = nullptr;
};

// The questions of a dry run on Windows. Names are found as the host finds
// them (windows_names.cc), devices as the host opens them
// (windows_terminal.cc), and the rest in windows_probe.cc, which also says
// why Windows answers some of them without looking.
class WindowsInspector final : public Inspector {
 public:
  // The host is not asked: every question is answered from the system.
  explicit WindowsInspector(WindowsHost& /*host*/) {}

  // The questions, with the contracts that dry_run_questions.h gives them.
  HostView describe(const DosPath& path) override;
  std::vector<DriveFolder> drives() override;
  std::vector<std::string> drive_variable_look_alikes() override;
  // cmd passes the command line as typed, quotes and all.
  bool tail_as_typed() override { return true; }

  DeviceProbe probe_device(Device device, const SerialOptions& options) override;
  bool read_open_changes_nothing(const DosPath& path) override;
  Status probe_write(Handle handle) override;
  CreateProbe probe_create(const DosPath& path) override;
  LockProbe lock_probe(Handle handle) override;
  std::size_t probe_room(const DosPath& path, std::int64_t at, std::size_t size) override;
};

}  // namespace kestrin::host
