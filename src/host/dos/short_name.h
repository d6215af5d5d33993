// The 8.3 form of one file-name component, shared by the canonical name of
// the run-time, and the DOS rules that every host follows when it finds the
// entry that a name designates: how the name splits into components, which
// last components are devices, and which entry of a listed directory a
// component chooses. Every host walks its directories by them through
// name_walk.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/dos/letters.h"
#include "host/host.h"

namespace kestrin::host {

// True for the characters that no DOS file name may hold: every code below
// 0x20 and " + , : ; < = > [ ] |.
bool is_refused_character(unsigned char c);

enum class LetterCase : unsigned char { kUpper, kKeep };

// The 8.3 form of `component` (no separator in it): the base keeps 8
// characters, a ninth character met before any dot starts the extension with
// a dot put in front of it, and the extension keeps 3. With kUpper the
// letters a-z are raised. Nothing when the component begins with a dot, holds
// a second dot or a refused character. "." and ".." are the caller's to handle.
std::optional<std::string> short_name(std::string_view component, LetterCase letters);

// Whether two 8.3 forms name the same DOS file: blanks at the end of the base
// and of the extension do not count, and an extension of blanks is none.
// Compares bytes exactly; both sides are expected in upper case.
bool same_short_name(std::string_view a, std::string_view b);

// An 8.3 form as DOS stores the name: no blanks at the end of the base or the
// extension, and no dot without an extension ("MESSAGES. " is MESSAGES).
std::string stored_form(std::string_view short_form);

// The host entry name that counts as spelled exactly as given: an 8.3
// spelling in its stored form; any other (a directory of the current
// directory, as the host spells it) as it is.
std::string exact_name(std::string_view spelling);

// The host name that a new file gets: the stored form of the canonical
// component in lower case. Nothing when it has no 8.3 form or would have an
// empty base, which would make a hidden host name that no DOS name reaches.
std::optional<std::string> created_name(std::string_view canonical);

// One component of a DOS name, as the canonical name and the spelling hold it.
struct Component {
  std::string_view canonical;
  std::string_view spelling;
};

// The spelling of `path`, or its canonical name when it has none that fits.
inline std::string_view spelling_of(const DosPath& path) {
  return path.spelling.size() == path.canonical.size() ? path.spelling : path.canonical;
}

// Whether the character at `i` of `path.canonical` is a separator that ends a component.
inline bool ends_component(const DosPath& path, std::size_t i) {
  if (path.separators.empty()) return is_separator(path.canonical[i]);
  return std::binary_search(path.separators.begin(), path.separators.end(), i);
}

// The components of `path` from `start` on. Nothing when one of them is "."
// or "..", which a host would take for a step of its own.
std::optional<std::vector<Component>> components_from(const DosPath& path, std::size_t start);

// The devices that a last component names in any directory that exists.
enum class DeviceWord : std::uint8_t { kNone, kNul, kCon };
DeviceWord device_word(std::string_view last);

// Which of the `entries` of a directory a component designates: the one
// named `winner` (the entry spelled as the name was given, which the caller
// forms), else the first in byte order whose 8.3 form is that of
// `canonical`; nothing when none is.
std::optional<std::size_t> chosen_entry(const std::vector<std::string>& entries,
                                        std::string_view canonical, std::string_view winner);

}  // namespace kestrin::host
