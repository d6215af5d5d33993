// The channel layer: numbered file channels bound to disk files or devices,
// each with its own buffer. No operation returns a failure: every failure
// raises its run-time error, after releasing what it had taken.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "runtime/file_names.h"
#include "runtime/log_append.h"
#include "runtime/run_time_error.h"
#include "runtime/text.h"

namespace kestrin {

// The mode words of this program's two opens.
inline constexpr std::uint16_t kModeInput = 0x0101;   // input, read access
inline constexpr std::uint16_t kModeAppend = 0x0308;  // append, read and write access

// The default record length: a 512-character buffer.
inline constexpr int kDefaultRecordLength = -1;

class ChannelLayer final {
 public:
  explicit ChannelLayer(host::Host& host);
  ChannelLayer(const ChannelLayer&) = delete;
  ChannelLayer& operator=(const ChannelLayer&) = delete;
  ~ChannelLayer();

  // Opens `name` as channel `number`. The checks run in a fixed order and the
  // first that fails raises: empty name 52, refused name 64 (68 for a drive),
  // wildcard 64, number outside 1-255 52, number open 55, record length
  // neither -1 nor at least 1: 5; then the device's or the disk open's errors.
  // An append open locks the file, then positions at its append point.
  void open(const Text& name, int number, int record_length, std::uint16_t mode_word);

  // Reads exactly `count` characters. 52 when not open, 62 on a channel for
  // output, 5 for a count below 0, 62 when the end of the file comes first.
  Text read_characters(int count, int number);

  // Starts a print statement to channel `number`: 52 outside 1-255 or not
  // open, 54 when it is open for input.
  void select_output(int number);

  // Stores one character of the current print statement in the selected
  // channel's buffer, writing the buffer out first when it is full.
  // REQUIRES: select_output() began the statement.
  void write_character(char c);

  // Stores the characters of `text` as write_character() of each would.
  // REQUIRES: select_output() began the statement.
  void write_text(std::string_view text);

  // Ends the print statement: a character device is written out.
  void end_of_print_statement();

  // Whether the selected channel is a serial port, whose lines end in CR alone.
  [[nodiscard]] bool selected_is_serial_port() const;

  // Closes channel `number` when it is open, writing out its buffer; a
  // number that is not open is passed over. A disk file open for append is
  // flushed before the close; a write-out or flush that fails puts it back as
  // it was at the open and raises. Once the flush succeeded its close raises
  // nothing: the line is on the disk. Any other failed close raises 75 (57 on
  // a device).
  void close(int number);

  // Closes every open channel.
  void close_all();

  [[nodiscard]] bool is_open(int number) const;

 private:
  struct Channel;

  void open_device(const DeviceName& device, int number, int record_length, std::uint8_t mode);
  void open_disk(const CanonicalName& name, int number, int record_length, std::uint8_t mode);
  // 55 when `name` is open on another channel: two appends to one log would
  // find the same append point.
  void refuse_second_append(const CanonicalName& name) const;
  host::Handle open_disk_handle(const host::DosPath& path, std::uint8_t mode);
  // A channel with a disk file's buffer, its slot made; 7 when memory is short.
  std::unique_ptr<Channel> new_disk_channel(int number, int record_length);
  void bind_file_device(Channel& channel, const host::DeviceInfo& info, host::Handle handle);
  // Makes sure the buffer holds a character to take; false at the end of the file.
  bool fill(Channel& channel);
  void write_out(int number);
  // Closes the channel's handle and frees the channel; returns the close's status.
  host::Status close_and_free(int number);
  [[nodiscard]] Channel* find(int number) const;
  // Grows the table to hold `number`; may throw std::bad_alloc, so it runs
  // before anything is opened.
  void make_room(int number);
  // REQUIRES: make_room(number) ran.
  void store(int number, std::unique_ptr<Channel> channel);

  host::Host& host_;
  // Indexed by channel number, and only as long as the highest number opened:
  // the walks over it (close all, the same-file check) stay short.
  std::vector<std::unique_ptr<Channel>> channels_;
  int selected_ = 0;
};

}  // namespace kestrin
