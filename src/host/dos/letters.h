// Letters and digits as DOS text knows them: ASCII only, whatever the host's
// locale says.
#pragma once

namespace kestrin::host {

// `c` with a-z raised to A-Z; every other byte as it is.
constexpr char raise_letter(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// `c` with A-Z lowered to a-z; every other byte as it is.
constexpr char lower_letter(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr bool is_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace kestrin::host
