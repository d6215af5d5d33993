// The walk from where a name starts (a drive's root, a working directory) to
// the entry that the name designates, the same on every host: each component
// is first tried as it is spelled, and only where that entry is not there is
// the directory listed and the entry chosen by its 8.3 form. A device word is
// found only in a directory that exists, so that whoever asks (an open, a
// create or the dry run's description) gets the same answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/dos/short_name.h"

namespace kestrin::host {

// The few things the walk asks of a file system. An implementation holds the
// directory that the walk has reached, at first the one the name starts
// from, and what it opened; and why a step failed, for its caller to report.
// Entry names are as the host spells them, and are only ever asked for
// within the directory reached, never joined into a path by the walk.
class Folders {
 public:
  Folders() = default;
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;
  virtual ~Folders() = default;

  // What a step to an entry came to.
  enum class Outcome : std::uint8_t {
    kThere,    // reached or opened
    kMissing,  // the file system says that nothing of that name is there
    kFailed,   // anything else: no directory, a refusal
  };

  // Steps into the entry `name` of the directory reached so far, which is
  // then the one reached; an entry that is no directory fails.
  virtual Outcome enter(const std::string& name) = 0;
  // Opens the entry `name` of the directory reached so far, as the last
  // component of a name: what opening it means is the implementation's.
  virtual Outcome open(const std::string& name) = 0;
  // The names of the entries of the directory reached so far, listed
  // afresh; nothing when it cannot be listed.
  virtual std::optional<std::vector<std::string>> list() = 0;
  // The entry name that a listing yields for `component` before any other
  // of its 8.3 form (see chosen_entry()).
  virtual std::string winner(const Component& component) = 0;
};

// Walks `folders` into the directory that holds the last of `components`.
// False when one on the way is missing, no directory, or fails.
// REQUIRES: `components` is not empty.
bool find_folder(Folders& folders, const std::vector<Component>& components);

// Where a name's last component leads, once the directory that holds it is
// reached.
struct Found {
  enum class Kind : std::uint8_t {
    kNoFolder,  // a directory on the way is missing, or its step failed
    kDevice,    // `device`, in any directory that exists
    kFolder,    // the name ends in a separator: the directory itself
    kEntry,     // Folders::open() opened the entry
    kMissing,   // no entry of that name in the directory
    kFailed,    // the entry's open or the directory's listing failed
  };
  Kind kind = Kind::kNoFolder;
  DeviceWord device = DeviceWord::kNone;
};

// The full walk of `components`: find_folder(), then the last component.
// `exact_missing`: the caller has found the last component spelled as given
// not to be there, so it is not tried again.
// REQUIRES: `components` is not empty.
Found find_name(Folders& folders, const std::vector<Component>& components,
                bool exact_missing = false);

}  // namespace kestrin::host
