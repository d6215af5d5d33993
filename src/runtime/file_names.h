// File names: whether a name designates a device or a disk file, and the
// canonical name under which a disk file is opened.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "host/host.h"
#include "runtime/text.h"

namespace kestrin {

// The device codes of the device table, 0 for a disk file: what device_name()
// tells of a name, and what the channel layer opens a device by. A channel
// keeps what it is bound to instead (a disk file, a character device opened
// under a file name, the keyboard or a serial port).
namespace device_code {
inline constexpr std::int8_t kDisk = 0;
inline constexpr std::int8_t kKeyboard = -1;
inline constexpr std::int8_t kScreen = -2;
inline constexpr std::int8_t kConsole = -3;
inline constexpr std::int8_t kCom1 = -4;
inline constexpr std::int8_t kCom2 = -5;
inline constexpr std::int8_t kLpt1 = -6;
inline constexpr std::int8_t kLpt2 = -7;
inline constexpr std::int8_t kLpt3 = -8;
inline constexpr std::int8_t kPipe = -9;
}  // namespace device_code

// A device name with a colon: the device and the text after the colon.
struct DeviceName {
  std::int8_t code;
  Text options;
};

// The canonical name of a disk file. `text` is the name as DOS opens it
// ("C:\WORK\MESSAGES"); `spelling` is the same name with the letters that came
// from the given name in the case they were given; `separators` where its
// components end, as host::DosPath holds them (empty unless a directory of
// the current directory holds a separator of its own); `wildcard` tells
// whether a `*` or `?` was copied into it.
struct CanonicalName {
  std::string text;
  std::string spelling;
  std::vector<std::size_t> separators;
  bool wildcard = false;
};

// The longest canonical name.
inline constexpr std::size_t kMaxCanonicalLength = 128;

// The device that `name` designates: at least five characters, the fifth a
// colon, the first four a name of the device table in any case. Nothing for
// a file name.
std::optional<DeviceName> device_name(const Text& name);

// The canonical name of a file name. Each directory of the current directory
// is one component, which a ".." removes whole. Raises error 64 for a refused
// character, a misplaced dot or a name over 128 characters, and error 68 when
// the current directory of its drive cannot be had.
CanonicalName canonical_name(const Text& name, host::Host& host);

// Classifies a name for an open: a device name, or a disk file's canonical
// name. REQUIRES: `name` is not empty.
std::variant<DeviceName, CanonicalName> classify_name(const Text& name, host::Host& host);

}  // namespace kestrin
