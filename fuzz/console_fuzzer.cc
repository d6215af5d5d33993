// Any user name through both console forms. The stream form passes the
// bytes through as its table says; the screen form lets no control code of
// the name reach the terminal: only the CR LF of its own line ends and the
// BEL of a byte 7, and every line holds at most W drawn characters.
//
// Input: one byte of options (bit 0 the form, bit 1 UTF-8, bit 2 a width of
// 40), then the 31 bytes of the name.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fake_host.h"
#include "fuzz_support.h"
#include "runtime/console_writer.h"

namespace {

using kestrin::fuzz::require;

constexpr std::size_t kNameLength = 31;

// Decodes one UTF-8 sequence at `at`; returns its code point and moves on,
// or aborts on a malformed sequence.
char32_t next_code_point(const std::string& s, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(s[at++]);
  if (lead < 0x80) return lead;
  int extra = 0;
  char32_t cp = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    cp = lead & 0x07;
  } else {
    require(false, "a UTF-8 lead byte");
  }
  for (int i = 0; i < extra; ++i) {
    require(at < s.size(), "a complete UTF-8 sequence");
    const auto next = static_cast<unsigned char>(s[at++]);
    require((next & 0xC0) == 0x80, "a UTF-8 continuation byte");
    cp = (cp << 6) | (next & 0x3F);
  }
  return cp;
}

void check_screen(const std::string& name, const std::string& out, bool utf8, int width) {
  const bool bell_in_name = name.find('\a') != std::string::npos;
  int on_line = 0;
  for (std::size_t at = 0; at < out.size();) {
    const char32_t c = utf8 ? next_code_point(out, at) : static_cast<unsigned char>(out[at++]);
    if (c == '\r') {
      require(at < out.size() && out[at] == '\n', "CR only as part of CR LF");
      ++at;
      on_line = 0;
      continue;
    }
    require(c != '\n', "LF only after CR");
    if (c == '\a') {
      require(bell_in_name, "BEL only for a byte 7 of the name");
      continue;
    }
    require(c >= 0x20, "no control code on the screen");
    require(c != 0x7F, "no DEL on the screen");
    require(!utf8 || !(c >= 0x80 && c <= 0x9F), "no C1 control among the glyphs");
    ++on_line;
    require(on_line <= width, "a line holds at most W characters");
  }
}

// The stream form: a zero byte is left out, CR and LF each become CR LF,
// every other byte goes out as it is.
void check_stream(const std::string& name, const std::string& out) {
  std::string expected;
  for (char c : name) {
    if (c == '\0') continue;
    if (c == '\r' || c == '\n') {
      expected += "\r\n";
    } else {
      expected += c;
    }
  }
  require(out == expected, "the stream form passes the name through");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size != 1 + kNameLength) return 0;
  const std::uint8_t options = data[0];
  const std::string name(reinterpret_cast<const char*>(data + 1), kNameLength);
  const bool screen = (options & 1) != 0;
  const bool utf8 = (options & 2) != 0;
  const int width = (options & 4) != 0 ? 40 : 80;

  kestrin::host::FakeHost host;
  kestrin::ConsoleWriter console(
      host, screen ? kestrin::ConsoleForm::kScreen : kestrin::ConsoleForm::kStream, width, utf8);
  for (char c : name) console.put(static_cast<unsigned char>(c));
  console.flush();
  if (screen) {
    check_screen(name, host.console, utf8, width);
  } else {
    check_stream(name, host.console);
  }
  return 0;
}
