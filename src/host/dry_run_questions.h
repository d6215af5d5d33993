// The questions that only a dry run asks of the operating system: what a
// service of the Host (host.h) would answer now, and what a person who sets
// the program up needs to know of the host. A run never asks them; the
// dry-run host is given an inspector beside the real host.
//
// Every question changes nothing: no file is created, written or locked,
// and no device is opened in a way that changes it. Each platform answers
// every question itself; where it cannot find out, it says so in its answer
// (a doubt, an empty view) or gives the answer that lets the run go on, and
// its code says why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

namespace kestrin::host {

// Who owns an entry that this process may not write, and by which class of
// its mode this process is judged: told for a person who must mend it.
struct WriteBarrier {
  enum class Judged : std::uint8_t { kAsOwner, kAsGroup, kAsOthers };
  std::string path;     // the file, or the folder where a new one would be made
  bool folder = false;  // the refusal is the folder's: the file would be created in it
  std::string owner;    // the owner's user name, or its number
  std::string group;    // the group's name, or its number
  std::string user;     // this process's user name, or its number
  unsigned mode = 0;    // the permission bits, 07777 at most
  Judged judged = Judged::kAsOthers;
};

// What a disk file's name designates on the host, told for a person.
struct HostView {
  // The host path of the entry that the name designates, or of the file that
  // create() would make; empty when a directory on the way is missing or the
  // host cannot tell.
  std::string host_path;
  bool exists = false;
  // False when the host knows that opening it for writing, or creating it,
  // would be refused.
  bool may_write = true;
  // Why not, when may_write is false and the host can tell.
  std::optional<WriteBarrier> write_barrier;
  // Entries of the directory that holds it which no DOS name reaches (they
  // have no 8.3 form), in byte order.
  std::vector<std::string> unreachable_entries;
};

// What create() would do, found without creating anything.
struct CreateProbe {
  Status status;  // what create() would answer
  // False when create() would answer success without making a file, because
  // an entry of that name is there already (a symbolic link that leads
  // nowhere): the open after it still finds no file.
  bool makes_file = true;
};

// What a dry run could not find out about a serial line without opening it.
enum class DeviceDoubt : std::uint8_t {
  kNone,
  kPort,  // a serial line's entry, but whether a port answers there
  kKind,  // whether the entry is a terminal at all
};

// What probe_device() found: the status open_device() would answer now. Where
// the host could not find out all (`doubt`), it is the status of a device
// that is what it looks like, and `otherwise` the one of a device that is not.
struct DeviceProbe {
  Status status;
  DeviceDoubt doubt = DeviceDoubt::kNone;
  Status otherwise;
};

// What lock_probe() found: whether the file system takes locks at all (the
// run then writes unlocked), and the process that holds a lock now.
struct LockProbe {
  bool takes_locks = true;
  // Its process number, 0 when the host cannot name it (an open file
  // description's lock has no process), or nothing when no other holds one.
  std::optional<long> holder;
};

// A drive that the host's drive settings make, told for a person.
struct DriveFolder {
  char letter = 'C';
  std::string folder;   // the host folder, as the settings give it
  bool exists = false;  // whether that folder is there as a directory
};

class Inspector {
 public:
  Inspector() = default;
  Inspector(const Inspector&) = delete;
  Inspector& operator=(const Inspector&) = delete;
  virtual ~Inspector() = default;

  // --- Names ---------------------------------------------------------------

  // What `path` designates now, found by reading directories only; an empty
  // view where the host cannot tell.
  virtual HostView describe(const DosPath& path) = 0;

  // The drives that the host's drive settings make, in letter order; empty
  // when the drives are the system's own and no setting names them.
  virtual std::vector<DriveFolder> drives() = 0;

  // The names of the environment variables that look like the ones that
  // set up drives but set up none: the name, letters raised, starts with
  // "KESTRIN_DRIVE" and is not "KESTRIN_DRIVE_" and one upper-case letter
  // (KESTRIN_DRIVE_c, KESTRIN_DRIVE_CX). In the order of the environment, so
  // that a person can be told; none on a host without drive variables.
  virtual std::vector<std::string> drive_variable_look_alikes() = 0;

  // --- Program -------------------------------------------------------------

  // Whether Host::raw_command_tail() is the command line as the user typed it,
  // quotes and all, as cmd passes it on Windows; false where a POSIX shell
  // has taken the line apart, unquoted and expanded it. What a person is told
  // to type depends on it.
  virtual bool tail_as_typed() = 0;

  // --- What a service would answer now -------------------------------------

  // What Host::open_device(device, options) would answer now: error 20 when
  // the device is not there or is not the kind the run needs, 13 when the
  // options cannot be applied to it. A serial line is never opened to find
  // out.
  virtual DeviceProbe probe_device(Device device, const SerialOptions& options) = 0;

  // Whether Host::open(path, Access::kRead) would leave what it opens as it
  // was: false for a serial line named by its host path, whose open raises
  // its modem lines.
  virtual bool read_open_changes_nothing(const DosPath& path) = 0;

  // What an open for writing of the file that `handle` has open (for
  // reading) would answer as far as the file's own attributes tell: 5 with
  // extended 5 when it is append-only or immutable.
  virtual Status probe_write(Handle handle) = 0;

  // What Host::create(path) would do now, for a file that open() did not find.
  virtual CreateProbe probe_create(const DosPath& path) = 0;

  // What Host::lock() on the file of `handle` would meet now: a file system
  // that cannot lock (error 1), or a lock of another process that it would
  // wait for. No lock is taken.
  virtual LockProbe lock_probe(Handle handle) = 0;

  // How many of `size` characters a write at offset `at` of the disk file
  // `path` would take now, as far as the file-size limit and the free space
  // of its file system tell (a new file has no space yet).
  virtual std::size_t probe_room(const DosPath& path, std::int64_t at, std::size_t size) = 0;
};

}  // namespace kestrin::host
