#include "runtime/console_writer.h"

#include <algorithm>

namespace kestrin {
namespace {

constexpr unsigned char kTab = 9;
constexpr unsigned char kLineFeed = 10;
constexpr unsigned char kVerticalTab = 11;
constexpr unsigned char kFormFeed = 12;
constexpr unsigned char kReturn = 13;
// The stream form counts its column in eight bits; it stops there rather
// than wrap round to the start of the line.
constexpr int kMaxStreamColumn = 255;

int next_tab_stop(int column) { return (column - 1) / kTabStop * kTabStop + kTabStop + 1; }

// Codes that the stream form does not pass on as they are, or that move its
// column other than by one.
bool is_stream_special(unsigned char c) { return c == 0 || (c >= kTab && c <= kReturn); }

}  // namespace

ConsoleWriter::ConsoleWriter(host::Host& host, ConsoleForm form, int width, bool utf8)
    : host_(host), form_(form), width_(width), cursor_({utf8, width}) {}

void ConsoleWriter::put(unsigned char c) {
  if (form_ == ConsoleForm::kStream) {
    put_stream(c);
  } else {
    cursor_.draw(c, pending_);
  }
}

void ConsoleWriter::put_text(std::string_view text) {
  if (form_ == ConsoleForm::kScreen) {
    for (char c : text) cursor_.draw(static_cast<unsigned char>(c), pending_);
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

}  // namespace kestrin
