// The channel layer over the fake host, as the channel and log tests drive it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "fake_host.h"
#include "runtime/channel_layer.h"

namespace kestrin::test_support {

inline const std::string kLog = "C:\\WORK\\MYLOG.TXT";
inline const std::string kMessages = "C:\\WORK\\MESSAGES";
inline const std::string kTty = "C:\\WORK\\TTY";

struct Channels {
  host::FakeHost fake;
  ChannelLayer layer{fake};

  void open_log() { layer.open("mylog.txt", 1, kDefaultRecordLength, kModeAppend); }
  void open_messages() { layer.open("messages", 1, kDefaultRecordLength, kModeInput); }

  // One print statement of raw characters to `number`.
  void print(std::string_view characters, int number = 1) {
    layer.select_output(number);
    for (char c : characters) layer.write_character(c);
    layer.end_of_print_statement();
  }

  // The calls made since `mark` calls had been logged.
  [[nodiscard]] std::vector<std::string> calls_since(std::size_t mark) const {
    return {fake.calls.begin() + static_cast<std::ptrdiff_t>(mark), fake.calls.end()};
  }
};

// Bytes 0-255 over and over, without a 0x1A, which would end a disk file.
inline std::string file_bytes(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<char>(i % 256);
    out += c == 0x1A ? 'z' : c;
  }
  return out;
}

inline std::string status_text(const host::Status& s) {
  return "{" + std::to_string(static_cast<int>(s.error)) + "," +
         std::to_string(static_cast<int>(s.extended)) + "}";
}

}  // namespace kestrin::test_support
