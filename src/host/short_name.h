// The 8.3 form of one file-name component, shared by the canonical name of
// the run-time and by the host's matching of directory entries against it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace kestrin::host
