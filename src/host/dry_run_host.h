// The host of a dry run: it stands in front of the real host, lets the
// program read what it reads, and keeps a record of everything the run would
// change instead of changing it. It never writes, creates or locks a file,
// never applies a device's settings and never reads a terminal, so the
// program's own flow can run over it and show what a real run would do.
// What the real host would answer to the changes it leaves undone, it asks
// of the inspector that it is given beside the real host.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/dry_run_questions.h"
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

// Which of the run's files a record is. The host sees only names and
// handles; the one who runs the flow over it tells the role of each open
// (DryRunHost::tell_roles()).
enum class FileRole : std::uint8_t { kOther, kMessageFile, kLog };

// A file or device that the run opened, as the dry run saw it.
struct DryRunFile {
  FileRole role = FileRole::kOther;  // as told at its first open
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
  std::optional<Device> named_device;  // the device named with a colon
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
  // `real` is read and never changed; `inspector` tells what `real` would
  // answer to what the dry run does not do.
  DryRunHost(Host& real, Inspector& inspector) : real_(real), inspector_(inspector) {}

  // How much of a disk file is read at its first open for the record.
  static constexpr std::size_t kHeadLength = 8192;

  // Opens: a disk file opens read-only on the real host, whatever access was
  // asked, and its record takes its view, its length and its head. An open
  // for writing that the inspector says would be refused (permissions,
  // append-only or immutable) is refused as the real one would be. A serial
  // line named by its host path is not opened at all: it is recorded as a
  // terminal and opened only here. A missing file that the run has created
  // opens as an empty file that exists only here.
  OpenResult open(const DosPath& path, Access access) override;
  // Creates nothing: answers what the inspector says create() would (a
  // refusal, or a name with nothing to make), and records whether the file
  // would be made.
  Status create(const DosPath& path) override;
  // Reads the real file; a terminal reads as blanks, and a file that exists
  // only here is empty.
  TransferResult read(Handle handle, char* buffer, std::size_t size) override;
  // Writes nothing: a write to a disk file takes what the inspector says the
  // file-size limit and the free space would let in, a device takes all, and
  // the record keeps what was taken and where.
  TransferResult write(Handle handle, const char* data, std::size_t size) override;
  // Moves the real file's position (a file that exists only here moves to
  // the offset asked), which the record follows as the place of the next
  // write.
  SeekResult seek(Handle handle, std::int64_t offset, Origin origin) override;
  // Cuts nothing: records the first cut before any write, and succeeds.
  Status truncate(Handle handle, std::int64_t length) override;
  // Closes the real handle, if there is one.
  Status close(Handle handle) override;
  // Has nothing to write through: succeeds.
  Status flush(Handle handle) override;
  // The real handle's answer; a device that exists only here is a character
  // device that is no console.
  DeviceInfo device_info(Handle handle) override;
  // Changes no mode: succeeds.
  Status set_raw(Handle handle) override;
  // Takes no lock. A lock that another process holds now, as the inspector
  // tells, is refused as a wait that runs out would be, and a file system
  // that cannot lock refuses it as it would refuse the run's; otherwise the
  // record keeps that the run would lock it, and it succeeds.
  Status lock(Handle handle, int timeout_ms) override;
  // Opens nothing: once the inspector has told that the device is there and
  // takes the options, it opens as a terminal that exists only here;
  // otherwise it fails as the inspector says the real open would.
  OpenResult open_device(Device device, const SerialOptions& options) override;

  // The names and the program are the real host's.
  char current_drive() override { return real_.current_drive(); }
  std::optional<DirectoryPath> current_directory(char drive) override {
    return real_.current_directory(drive);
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

  // From now on, each file or device that the run opens for the first time
  // takes the role that `role_now` gives at that moment.
  void tell_roles(std::function<FileRole()> role_now) { role_now_ = std::move(role_now); }

  // Every file and device the run opened, in the order of their first open.
  [[nodiscard]] const std::vector<DryRunFile>& files() const { return files_; }
  // The first file or device that the run opened in `role`, or nullptr.
  [[nodiscard]] const DryRunFile* file(FileRole role) const;
  // What the run printed on its console.
  [[nodiscard]] const std::string& console() const { return console_; }

 private:
  // Handles of files and devices that exist only in the dry run.
  static constexpr Handle kFirstOwnHandle = 1 << 20;

  DryRunFile& file_named(const std::string& canonical, Access access);
  // A new record, with the role told for it.
  DryRunFile& new_file();
  DryRunFile* file_of(Handle handle);
  void keep_head(DryRunFile& file, Handle handle);
  Handle own_handle(std::size_t file);
  [[nodiscard]] static bool is_own(Handle handle) { return handle >= kFirstOwnHandle; }

  Host& real_;
  Inspector& inspector_;
  std::function<FileRole()> role_now_;
  std::vector<DryRunFile> files_;
  std::map<Handle, std::size_t> handles_;  // to the index in files_
  Handle next_own_handle_ = kFirstOwnHandle;
  std::string console_;
};

}  // namespace kestrin::host
