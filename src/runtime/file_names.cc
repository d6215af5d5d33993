#include "runtime/file_names.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "host/dos/letters.h"
#include "host/dos/short_name.h"
#include "runtime/run_time_error.h"

namespace kestrin {
namespace {

using host::raise_letter;

// A row of the device table: the four characters that a device name starts
// with, and its device code.
struct DeviceTableRow {
  std::string_view name;
  std::int8_t code;
};

constexpr std::array kDeviceTable{
    DeviceTableRow{"KYBD", device_code::kKeyboard}, DeviceTableRow{"SCRN", device_code::kScreen},
    DeviceTableRow{"CONS", device_code::kConsole},  DeviceTableRow{"COM1", device_code::kCom1},
    DeviceTableRow{"COM2", device_code::kCom2},     DeviceTableRow{"LPT1", device_code::kLpt1},
    DeviceTableRow{"LPT2", device_code::kLpt2},     DeviceTableRow{"LPT3", device_code::kLpt3},
    DeviceTableRow{"PIPE", device_code::kPipe},
};

using host::is_separator;

constexpr std::size_t kRootLength = 3;  // drive, colon, separator

// Builds the canonical name and its spelling side by side. Every separator
// ends a component until a directory of the current directory holds a '\\'
// or '/' of its own: from then on the separators that end one are marked.
class CanonicalBuilder {
 public:
  // Room for the longest name there may be, so that it grows in place.
  CanonicalBuilder() {
    name_.text.reserve(kMaxCanonicalLength);
    name_.spelling.reserve(kMaxCanonicalLength);
  }

  void append_raw(std::string_view s) {
    name_.text += s;
    name_.spelling += s;
  }

  // Ends a component with `separator`.
  void append_separator(char separator) {
    if (marked_) name_.separators.push_back(name_.text.size());
    append_raw(std::string_view(&separator, 1));
  }

  // Puts in a directory of the current directory as the host spells it: one
  // component, whatever it holds.
  void append_host_component(std::string_view component) {
    if (!marked_ && std::any_of(component.begin(), component.end(), is_separator)) {
      mark_separators();
    }
    append_raw(component);
    append_separator('\\');
  }

  // Marks what the name holds so far as the drive and the current directory.
  void end_host_part() { host_part_ = name_.text.size(); }

  // Ends one component of the given name; `separator` is 0 at the end of it.
  void end_component(std::string_view component, char separator) {
    if (component == ".") return;
    if (component == "..") {
      drop_last_component();
      return;
    }
    const auto upper = host::short_name(component, host::LetterCase::kUpper);
    if (!upper) raise_run_time_error(error::kBadFileName);
    name_.text += *upper;
    name_.spelling += *host::short_name(component, host::LetterCase::kKeep);
    if (separator != 0) append_separator(separator);
  }

  CanonicalName finish() {
    if (name_.text.size() > kMaxCanonicalLength) raise_run_time_error(error::kBadFileName);
    // What the given name put in counts: a "?" that the 8.3 cut dropped, or
    // that a ".." took back, is not in it, and neither is the drive or the
    // current directory as the host spells it.
    name_.wildcard = name_.text.find_first_of("*?", host_part_) != std::string::npos;
    return std::move(name_);
  }

 private:
  // Every separator so far after the root ends a component: marks them.
  void mark_separators() {
    marked_ = true;
    for (std::size_t i = kRootLength; i < name_.text.size(); ++i) {
      if (is_separator(name_.text[i])) name_.separators.push_back(i);
    }
  }

  // The name so far ends in the separator of its last component; ".." takes
  // it back to the separator before, or to the root's. At the root there is
  // nothing to take back.
  void drop_last_component() {
    std::size_t cut = kRootLength;
    if (marked_) {
      std::vector<std::size_t>& separators = name_.separators;
      if (separators.empty()) raise_run_time_error(error::kBadFileName);
      separators.pop_back();
      if (!separators.empty()) cut = separators.back() + 1;
    } else {
      if (name_.text.size() <= kRootLength) raise_run_time_error(error::kBadFileName);
      cut = name_.text.find_last_of("\\/", name_.text.size() - 2) + 1;
    }
    name_.text.resize(cut);
    name_.spelling.resize(cut);
    host_part_ = std::min(host_part_, cut);
  }

  CanonicalName name_;
  std::size_t host_part_ = 0;
  bool marked_ = false;
};

}  // namespace

std::optional<DeviceName> device_name(const Text& name) {
  constexpr std::size_t kNameLength = 4;
  if (name.size() <= kNameLength || name[kNameLength] != ':') return std::nullopt;
  std::string first(name.substr(0, kNameLength));
  for (char& c : first) c = raise_letter(c);
  for (const DeviceTableRow& row : kDeviceTable) {
    if (row.name == first) return DeviceName{row.code, name.substr(kNameLength + 1)};
  }
  return std::nullopt;
}

CanonicalName canonical_name(const Text& name, host::Host& host) {
  std::string_view rest = name;
  char drive = 0;
  if (rest.size() >= 2 && rest[1] == ':') {
    drive = raise_letter(rest[0]);
    rest.remove_prefix(2);
  } else {
    drive = host.current_drive();
  }
  CanonicalBuilder out;
  const std::array<char, 2> drive_text{drive, ':'};
  out.append_raw(std::string_view(drive_text.data(), drive_text.size()));
  if (!rest.empty() && is_separator(rest.front())) {
    out.append_raw(rest.substr(0, 1));
    rest.remove_prefix(1);
  } else {
    const std::optional<host::DirectoryPath> directory = host.current_directory(drive);
    if (!directory) raise_run_time_error(error::kDeviceUnavailable);
    out.append_raw("\\");
    for (const std::string& component : *directory) out.append_host_component(component);
  }
  out.end_host_part();
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    const bool at_end = i == rest.size();
    if (!at_end && !is_separator(rest[i])) {
      if (host::is_refused_character(static_cast<unsigned char>(rest[i]))) {
        raise_run_time_error(error::kBadFileName);
      }
      continue;
    }
    out.end_component(rest.substr(start, i - start), at_end ? '\0' : rest[i]);
    start = i + 1;
  }
  return out.finish();
}

std::variant<DeviceName, CanonicalName> classify_name(const Text& name, host::Host& host) {
  if (auto device = device_name(name)) return *std::move(device);
  return canonical_name(name, host);
}

}  // namespace kestrin
