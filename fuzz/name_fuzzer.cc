// Any name through the file-name rules: classify_name and canonical_name
// either raise a run-time error or give a canonical name of at most 128
// characters whose spelling matches it character for character but for case.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "fake_host.h"
#include "fuzz_support.h"
#include "runtime/file_names.h"
#include "runtime/run_time_error.h"

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

void check_canonical(const kestrin::CanonicalName& name) {
  using kestrin::fuzz::require;
  require(name.text.size() <= kestrin::kMaxCanonicalLength, "canonical name of at most 128");
  require(name.spelling.size() == name.text.size(), "spelling as long as the canonical name");
  require(name.text.size() >= 3 && name.text[1] == ':', "canonical name starts with a drive");
  for (std::size_t i = 0; i < name.text.size(); ++i) {
    require(upper(name.spelling[i]) == name.text[i], "spelling differs only in case");
    const auto c = static_cast<unsigned char>(name.text[i]);
    // The drive is taken as given; a drive that is no letter is not found.
    require(c >= 0x20 || i == 0, "no control character in a canonical name");
    require(!(c >= 'a' && c <= 'z'), "no lower-case letter in a canonical name");
  }
  // The mark tells whether the directories and file name hold a wildcard.
  const bool holds_wildcard = name.text.find_first_of("*?", 2) != std::string::npos;
  require(holds_wildcard == name.wildcard, "wildcard mark matches the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrin::fuzz::require;
  if (size == 0) return 0;  // classify_name requires a name
  const kestrin::Text name(reinterpret_cast<const char*>(data), size);
  kestrin::host::FakeHost host;
  try {
    const auto classified = kestrin::classify_name(name, host);
    if (const auto* file = std::get_if<kestrin::CanonicalName>(&classified)) {
      check_canonical(*file);
    } else {
      require(name.size() >= 5 && name[4] == ':', "a device name has its colon fifth");
    }
  } catch (const kestrin::RunTimeError& raised) {
    require(raised.code == kestrin::error::kBadFileName ||
                raised.code == kestrin::error::kDeviceUnavailable,
            "names raise 64 or 68 only");
  }
  try {
    check_canonical(kestrin::canonical_name(name, host));
  } catch (const kestrin::RunTimeError& raised) {
    require(raised.code == kestrin::error::kBadFileName ||
                raised.code == kestrin::error::kDeviceUnavailable,
            "names raise 64 or 68 only");
  }
  require(host.calls.empty(), "no file call while naming");
  return 0;
}
