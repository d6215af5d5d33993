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

}  // namespace kestrin::host
