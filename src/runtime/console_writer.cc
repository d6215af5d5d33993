#include "runtime/console_writer.h"

#include <algorithm>

#include "runtime/cp437.h"

namespace kestrin {
namespace {

constexpr unsigned char kTab = 9;
constexpr unsigned char kLineFeed = 10;
constexpr unsigned char kVerticalTab = 11;
constexpr unsigned char kFormFeed = 12;
constexpr unsigned char kReturn = 13;
constexpr unsigned char kBell = 7;
// The stream form counts its column in eight bits; it stops there rather
// than wrap round to the start of the line.
constexpr int kMaxStreamColumn = 255;

int next_tab_stop(int column) { return (column - 1) / 8 * 8 + 9; }

// Codes that the stream form does not pass on as they are, or that move its
// column other than by one.
bool is_stream_special(unsigned char c) { return c == 0 || (c >= kTab && c <= kReturn); }

}  // namespace

ConsoleWriter::ConsoleWriter(host::Host& host, ConsoleForm form, int width, bool utf8)
    : host_(host), form_(form), width_(width), utf8_(utf8) {}

void ConsoleWriter::put(unsigned char c) {
  if (form_ == ConsoleForm::kStream) {
    put_stream(c);
  } else {
    put_screen(c);
  }
}

void ConsoleWriter::put_text(std::string_view text) {
  if (form_ == ConsoleForm::kScreen) {
    for (char c : text) put_screen(static_cast<unsigned char>(c));
    return;
  }
  // The stream form passes most bytes on as they are: whole runs of them are
  // appended at once, the rest go one by one.
  while (!text.empty()) {
    std::size_t run = 0;
    while (run < text.size() && !is_stream_special(static_cast<unsigned char>(text[run]))) ++run;
    pending_.append(text.data(), run);
    column_ = std::min(column_ + static_cast<int>(run), kMaxStreamColumn);
    if (run == text.size()) return;
    put_stream(static_cast<unsigned char>(text[run]));
    text.remove_prefix(run + 1);
  }
}

void ConsoleWriter::flush() {
  if (pending_.empty()) return;
  host_.write_console(pending_);
  pending_.clear();
}

void ConsoleWriter::put_stream(unsigned char c) {
  switch (c) {
    case 0:
      return;
    case kReturn:
    case kLineFeed:
      pending_ += "\r\n";
      column_ = 1;
      return;
    case kVerticalTab:
    case kFormFeed:
      pending_ += static_cast<char>(c);
      column_ = 1;
      return;
    case kTab:
      pending_ += static_cast<char>(c);
      column_ = std::min(next_tab_stop(column_), kMaxStreamColumn);
      return;
    default:
      pending_ += static_cast<char>(c);
      column_ = std::min(column_ + 1, kMaxStreamColumn);
  }
}

// On a terminal no byte of the text reaches it as a control code: the
// program writes CR LF for a new line and BEL for the bell, and draws
// everything else as a glyph. The cursor codes (VT, FF, 28-31) do nothing,
// since moving the cursor would take escape sequences.
void ConsoleWriter::put_screen(unsigned char c) {
  if (!is_screen_control(c)) {
    draw(c);
    return;
  }
  switch (c) {
    case kReturn:
    case kLineFeed:
      new_line();
      return;
    case kTab:
      do {
        draw(' ');
      } while ((column_ - 1) % 8 != 0);
      return;
    case kBell:
      pending_ += static_cast<char>(kBell);
      return;
    default:
      return;
  }
}

void ConsoleWriter::draw(unsigned char c) {
  if (column_ > width_) new_line();
  draw_glyph(c, utf8_, pending_);
  ++column_;
}

void ConsoleWriter::new_line() {
  pending_ += "\r\n";
  column_ = 1;
}

}  // namespace kestrin
