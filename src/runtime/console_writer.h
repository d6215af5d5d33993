// The console writer: how printed characters reach standard output, in the
// stream form (standard output redirected) or the screen form (a terminal).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/host.h"
#include "runtime/cp437.h"

namespace kestrin {

enum class ConsoleForm : std::uint8_t { kStream, kScreen };

class ConsoleWriter final {
 public:
  // `width` is the console width W; `utf8` tells the screen form to draw
  // glyphs in UTF-8 rather than as single bytes.
  ConsoleWriter(host::Host& host, ConsoleForm form, int width, bool utf8);

  // Hands one character to the console. The bytes it turns into are held
  // until flush(), so that one print item can reach the host in one write.
  void put(unsigned char c);

  // Hands the characters of `text` to the console, as put() of each would.
  void put_text(std::string_view text);

  // A console line end: the carriage return, which both forms take as a new line.
  void line_end() { put('\r'); }

  // Writes what put() has gathered, in one write.
  void flush();

  // The 1-based column at which the next character goes.
  [[nodiscard]] int column() const {
    return form_ == ConsoleForm::kScreen ? cursor_.column() + 1 : column_;
  }
  [[nodiscard]] int width() const { return width_; }
  [[nodiscard]] ConsoleForm form() const { return form_; }

 private:
  void put_stream(unsigned char c);

  host::Host& host_;
  ConsoleForm form_;
  int width_;
  ScreenCursor cursor_;
  int column_ = 1;  // of the stream form
  std::string pending_;
};

}  // namespace kestrin
