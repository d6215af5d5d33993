// The walk from a drive's root to the entry that a DOS name designates, for a
// host whose file system a path string reaches: each component is first
// tried as it is spelled, and only where that entry is not there is the
// directory listed and the entry chosen by its 8.3 form. A device word is
// found only in a directory that exists, so that whoever asks (an open, a
// create or the dry run's description) gets the same answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/dos/short_name.h"

namespace kestrin::host {

// The few things the walk asks of a file system. Paths are DOS text, the
// components joined by backslashes after the root that the host gave.
class Folders {
 public:
  Folders() = default;
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;
  virtual ~Folders() = default;

  // False only when the file system says that nothing is at `path`; any
  // other failure is for the open that follows to report.
  virtual bool may_be_there(const std::string& path) = 0;
  // The names of the entries of `folder` that DOS text can hold, listed
  // afresh; nothing when it cannot be listed.
  virtual std::optional<std::vector<std::string>> list(const std::string& folder) = 0;
  // Whether `path` is a directory.
  virtual bool is_folder(const std::string& path) = 0;
};

// The name within `folder` of the entry that `component` designates: the one
// spelled as given when it may be there, else the one chosen from the
// listing. Nothing when none is.
std::optional<std::string> find_entry(Folders& folders, const std::string& folder,
                                      const Component& component);

// The path of the directory that holds the last of `components`, found
// component by component from `root`. Nothing when one on the way is missing
// or no directory.
// REQUIRES: `components` is not empty.
std::optional<std::string> find_folder(Folders& folders, const std::string& root,
                                       const std::vector<Component>& components);

// Where a name's last component leads, once the directory that holds it is
// reached.
struct Found {
  enum class Kind : std::uint8_t {
    kNoFolder,  // a directory on the way is missing
    kDevice,    // `device`, in any directory that exists
    kFolder,    // the name ends in a separator: the directory itself
    kEntry,     // `path` is the entry
    kMissing,   // no entry of that name in `folder`
  };
  Kind kind = Kind::kNoFolder;
  DeviceWord device = DeviceWord::kNone;
  std::string folder;  // the directory that holds the last component
  std::string path;    // the entry, for kEntry
};

// The full walk of `components` from `root`.
// REQUIRES: `components` is not empty.
Found find_name(Folders& folders, const std::string& root,
                const std::vector<Component>& components);

}  // namespace kestrin::host
