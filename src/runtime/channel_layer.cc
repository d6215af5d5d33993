#include "runtime/channel_layer.h"

#include <algorithm>
#include <new>

#include "runtime/cp437.h"
#include "runtime/run_time_error.h"
#include "runtime/serial_options.h"

namespace kestrin {
namespace {

namespace file_mode {
constexpr std::uint8_t kInput = 0x01;
constexpr std::uint8_t kOutput = 0x02;
constexpr std::uint8_t kAppend = 0x08;
}  // namespace file_mode

constexpr int kMaxChannel = 255;
constexpr std::size_t kDiskBufferSize = 512;
constexpr std::int64_t kAppendWindow = 128;
constexpr char kEndOfFile = 0x1A;
constexpr std::uint8_t kNoLimit = 255;

bool is_channel_number(int number) { return number >= 1 && number <= kMaxChannel; }

// What a power cut leaves at the end of a log. The disk takes a file's data
// a page at a time, and its length on its own: a cut may leave the length
// ahead of the data, which then reads as zero bytes, or at the end of a page
// in the middle of the line that was being written.
constexpr std::int64_t kPageSize = 4096;
constexpr std::size_t kLogLineLength = 53;
// Zero bytes at the end of a log are looked for this far back; a longer run
// of them is not a cut's, and stays.
constexpr std::int64_t kLongestZeroTail = std::int64_t{64} * 1024;

// The log line as the log entry writes it: a name of any 31 characters, a
// blank, the time "hh:mm:ss", a blank, the date "mm-dd-yyyy" and a line end.
// 'n' is any character, '9' a digit.
constexpr std::string_view kLogLineForm = "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn 99:99:99 99-99-9999\r\n";
static_assert(kLogLineForm.size() == kLogLineLength);

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` is a log line as the log entry writes it: each character
// fits the form, and each field holds a value that the clock gives (hours 00-24, minutes and
// seconds 00-59, month 01-12, day 01-31).
bool has_log_line_form(std::string_view text) {
  if (text.size() != kLogLineLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char form = kLogLineForm[i];
    if (form == 'n') continue;
    if (form == '9' ? !is_digit(text[i]) : text[i] != form) return false;
  }
  const auto within = [&](std::size_t at, int low, int high) {
    const int value = (text[at] - '0') * 10 + (text[at + 1] - '0');
    return value >= low && value <= high;
  };
  return within(32, 0, 24) && within(35, 0, 59) && within(38, 0, 59) && within(41, 1, 12) &&
         within(44, 1, 31);
}

// How many characters at the end of the log (`tail`, its last characters,
// which end at `length`) no run writes and only a power cut leaves: zero
// bytes after the last line end, or, when the log ends on a page boundary,
// fewer characters than a line after a whole log line, whatever they are (the
// cut may have torn the line anywhere, or left the length ahead of part of
// it). 0 for anything else, which stays as it is.
std::size_t damage_at_end(std::string_view tail, std::int64_t length) {
  const std::size_t line_end = tail.rfind("\r\n");
  if (line_end == std::string_view::npos) return 0;
  const std::string_view after = tail.substr(line_end + 2);
  if (after.empty()) return 0;
  if (after.find_first_not_of('\0') == std::string_view::npos) return after.size();
  const std::size_t line_start = line_end + 2 - std::min(line_end + 2, kLogLineLength);
  if (length % kPageSize == 0 && after.size() < kLogLineLength &&
      line_end + 2 - line_start == kLogLineLength &&
      has_log_line_form(tail.substr(line_start, kLogLineLength))) {
    return after.size();
  }
  return 0;
}

// A refused open, read, write or close of a disk file: a sharing or lock
// violation is a permission matter, anything else an access error.
std::uint8_t disk_failure(const host::Status& status) {
  return (status.extended == host::dos::kSharingViolation ||
          status.extended == host::dos::kLockViolation)
             ? error::kPermissionDenied
             : error::kPathFileAccess;
}

}  // namespace

struct ChannelLayer::Channel {
  std::uint8_t file_mode = 0;
  host::Handle handle = host::kNoHandle;
  std::int8_t device_code = device_code::kDisk;
  std::uint8_t width = kNoLimit;
  bool character_device = false;
  // A character device that is a terminal, which gets its characters drawn
  // as the screen form draws them, in UTF-8 when `utf8`; `column` is then its
  // cursor's column, counted from 0.
  bool console_output = false;
  bool utf8 = false;
  bool more_data = true;
  std::vector<char> buffer;
  std::size_t valid_count = 0;
  std::size_t buffer_index = 0;
  std::uint8_t column = 0;
  std::string canonical_name;
  // What the append open found, so that a log whose write-out falls short
  // can be put back as it was: a line is in the log whole or not at all.
  std::int64_t length_at_open = 0;
  std::int64_t append_point = 0;
  std::string overwritten;

  [[nodiscard]] bool is_output() const {
    return file_mode == file_mode::kOutput || file_mode == file_mode::kAppend;
  }
  [[nodiscard]] bool is_disk() const {
    return device_code == device_code::kDisk && !character_device;
  }
  [[nodiscard]] bool is_device() const { return !is_disk(); }

  // The bytes that draw `text` on the terminal: a carriage return and a line
  // feed move the cursor as they say, a TAB draws blanks to the next tab
  // stop, the bell rings, VT, FF and 28-31 do nothing, and every other code
  // shows its glyph. No byte of the text reaches the terminal as a control.
  std::string drawn(std::string_view text) {
    constexpr unsigned char kBell = 7;
    constexpr int kTabStop = 8;
    std::string out;
    for (char c : text) {
      const auto code = static_cast<unsigned char>(c);
      if (!is_screen_control(code)) {
        draw_glyph(code, utf8, out);
        if (column < kNoLimit) ++column;
        continue;
      }
      switch (code) {
        case '\r':
          out += '\r';
          column = 0;
          break;
        case '\n':
          out += '\n';
          break;
        case '\t':
          do {
            out += ' ';
            ++column;
          } while (column % kTabStop != 0);
          break;
        case kBell:
          out += static_cast<char>(kBell);
          break;
        default:
          break;
      }
    }
    return out;
  }
};

ChannelLayer::ChannelLayer(host::Host& host) : host_(host) {}

ChannelLayer::~ChannelLayer() = default;

ChannelLayer::Channel* ChannelLayer::find(int number) const {
  const auto index = static_cast<std::size_t>(number);
  return is_channel_number(number) && index < channels_.size() ? channels_[index].get() : nullptr;
}

bool ChannelLayer::is_open(int number) const { return find(number) != nullptr; }

void ChannelLayer::open(const Text& name, int number, int record_length, std::uint16_t mode_word) {
  if (name.empty()) raise_run_time_error(error::kBadFileNameOrNumber);
  const auto designated = classify_name(name, host_);
  if (const auto* file = std::get_if<CanonicalName>(&designated);
      file != nullptr && file->wildcard) {
    raise_run_time_error(error::kBadFileName);
  }
  if (!is_channel_number(number)) raise_run_time_error(error::kBadFileNameOrNumber);
  if (is_open(number)) raise_run_time_error(error::kFileAlreadyOpen);
  if (record_length != kDefaultRecordLength && record_length < 1) {
    raise_run_time_error(error::kIllegalFunctionCall);
  }
  const auto mode = static_cast<std::uint8_t>(mode_word & 0xFF);
  if (const auto* device = std::get_if<DeviceName>(&designated)) {
    open_device(*device, number, record_length, mode);
  } else {
    open_disk(std::get<CanonicalName>(designated), number, record_length, mode);
  }
}

void ChannelLayer::open_device(const DeviceName& device, int number, int /*record_length*/,
                               std::uint8_t mode) {
  host::Device which{};
  host::SerialOptions options;
  switch (device.code) {
    case device_code::kKeyboard:
      if (mode != file_mode::kInput) raise_run_time_error(error::kBadFileMode);
      which = host::Device::kKeyboard;
      break;
    case device_code::kCom1:
    case device_code::kCom2: {
      const auto parsed = parse_serial_options(device.options);
      if (!parsed) raise_run_time_error(error::kBadFileName);
      options = *parsed;
      which = device.code == device_code::kCom1 ? host::Device::kCom1 : host::Device::kCom2;
      break;
    }
    case device_code::kPipe:
      raise_run_time_error(error::kDeviceUnavailable);
    default:  // the screen, the console and the printers take neither mode
      raise_run_time_error(error::kBadFileMode);
  }
  make_room(number);
  const host::OpenResult opened = host_.open_device(which, options);
  if (!opened.status.ok()) {
    switch (opened.status.error) {
      case host::dos::kNoSuchUnit:
        raise_run_time_error(error::kDeviceUnavailable);
      case host::dos::kInvalidData:
        raise_run_time_error(error::kBadFileName);
      default:
        raise_run_time_error(error::kDeviceIoError);
    }
  }
  auto channel = std::make_unique<Channel>();
  channel->file_mode = mode == file_mode::kAppend ? file_mode::kOutput : mode;
  channel->handle = opened.handle;
  channel->device_code = device.code;
  channel->character_device = true;
  channel->buffer.resize(1);
  store(number, std::move(channel));
}

host::Handle ChannelLayer::open_disk_handle(const host::DosPath& path, std::uint8_t mode) {
  const bool input = mode == file_mode::kInput;
  const host::Access access = input ? host::Access::kRead : host::Access::kReadWrite;
  const auto access_failure = [](const host::Status& status) {
    raise_run_time_error(disk_failure(status));
  };
  host::OpenResult opened = host_.open(path, access);
  if (opened.status.ok()) return opened.handle;
  switch (opened.status.error) {
    case host::dos::kPathNotFound:
      raise_run_time_error(error::kPathNotFound);
    case host::dos::kAccessDenied:
      raise_run_time_error(disk_failure(opened.status));
    case host::dos::kFileNotFound:
      if (input) raise_run_time_error(error::kFileNotFound);
      break;
    default:
      raise_run_time_error(input ? error::kFileNotFound : error::kPathFileAccess);
  }
  const host::Status created = host_.create(path);
  if (!created.ok()) {
    if (created.error == host::dos::kAccessDenied) {
      raise_run_time_error(created.extended == host::dos::kNoDirectoryEntry
                               ? error::kTooManyFiles
                               : error::kPathFileAccess);
    }
    raise_run_time_error(created.error == host::dos::kFileNotFound ? error::kFileNotFound
                                                                   : error::kPathFileAccess);
  }
  opened = host_.open(path, access);
  if (opened.status.ok()) return opened.handle;
  if (opened.status.error == host::dos::kAccessDenied) access_failure(opened.status);
  raise_run_time_error(opened.status.error == host::dos::kFileNotFound ? error::kFileNotFound
                                                                       : error::kPathFileAccess);
}

void ChannelLayer::open_disk(const CanonicalName& name, int number, int record_length,
                             std::uint8_t mode) {
  if (mode == file_mode::kAppend) {
    for (const auto& other : channels_) {
      if (other && other->canonical_name == name.text) {
        raise_run_time_error(error::kFileAlreadyOpen);
      }
    }
  }
  const host::Handle handle =
      open_disk_handle(host::DosPath{name.text, name.spelling, name.separators}, mode);
  std::unique_ptr<Channel> channel;
  try {
    make_room(number);
    channel = std::make_unique<Channel>();
    channel->buffer.resize(record_length == kDefaultRecordLength
                               ? kDiskBufferSize
                               : static_cast<std::size_t>(record_length));
  } catch (const std::bad_alloc&) {
    fail_open(handle, error::kOutOfMemory);
  }
  channel->file_mode = mode;
  channel->handle = handle;
  channel->canonical_name = name.text;
  const host::DeviceInfo info = host_.device_info(handle);
  if (info.character_device) {
    // A device that DOS opened under a file name: raw, one character at a time.
    channel->character_device = true;
    channel->console_output = info.console_output;
    channel->utf8 = info.console_output && host_.utf8_console();
    if (!host_.set_raw(handle).ok()) fail_open(handle, error::kDeviceIoError);
    channel->buffer.resize(1);
    if (mode == file_mode::kAppend) channel->file_mode = file_mode::kOutput;
  } else if (mode == file_mode::kAppend) {
    // Several nodes log to one file at once: the lock keeps two runs from
    // finding the same append point. Where the file system cannot lock at
    // all, the line goes in unlocked, as DOS without file sharing wrote it:
    // refusing would lose every line.
    const host::Status locked = host_.lock(handle, kLockTimeoutMs);
    if (!locked.ok() && locked.error != host::dos::kInvalidFunction) {
      fail_open(handle, disk_failure(locked));
    }
    find_append_point(*channel, locked.ok());
  }
  store(number, std::move(channel));
}

// The log may end in a 0x1A that old editors put there; output starts at the
// first one among the last 128 characters, or at the end. Under the lock, what
// a power cut left at the end is cut back first, so that the line goes where
// the next line of an undamaged log would.
void ChannelLayer::find_append_point(Channel& channel, bool locked) {
  const host::SeekResult end = host_.seek(channel.handle, 0, host::Origin::kEnd);
  if (!end.status.ok()) fail_open(channel.handle, error::kBadRecordNumber);
  std::int64_t length = end.position;
  if (length > 0) {
    std::string window = read_before(channel, length, kAppendWindow);
    if (locked) {
      const std::int64_t repaired = cut_back_damage(channel, length, window);
      if (repaired != length) {
        length = repaired;
        window = read_before(channel, length, kAppendWindow);
      }
    }
    channel.append_point = length;
    const std::size_t mark = window.find(kEndOfFile);
    if (mark != std::string::npos) {
      channel.append_point = length - static_cast<std::int64_t>(window.size() - mark);
      channel.overwritten = window.substr(mark);
    }
    if (!host_.seek(channel.handle, channel.append_point, host::Origin::kStart).status.ok()) {
      fail_open(channel.handle, error::kBadRecordNumber);
    }
  }
  channel.length_at_open = length;
  channel.more_data = false;
}

std::string ChannelLayer::read_before(Channel& channel, std::int64_t length, std::int64_t count) {
  const std::int64_t start = std::max<std::int64_t>(0, length - count);
  if (!host_.seek(channel.handle, start, host::Origin::kStart).status.ok()) {
    fail_open(channel.handle, error::kBadRecordNumber);
  }
  std::string window;
  const auto wanted = static_cast<std::size_t>(length - start);
  while (window.size() < wanted) {
    const host::TransferResult got =
        host_.read(channel.handle, channel.buffer.data(), channel.buffer.size());
    if (!got.status.ok()) fail_open(channel.handle, disk_failure(got.status));
    if (got.count == 0) break;
    window.append(channel.buffer.data(), std::min(got.count, wanted - window.size()));
  }
  return window;
}

// `window` holds the last characters of the log. When they are all zero
// bytes (or a line feed and zero bytes) the line end may lie further back,
// so more of the log is read to find it.
std::int64_t ChannelLayer::cut_back_damage(Channel& channel, std::int64_t length,
                                           const std::string& window) {
  std::string longer;
  const std::size_t data_end = window.find_last_not_of('\0');
  if ((data_end == std::string::npos || data_end == 0) &&
      length > static_cast<std::int64_t>(window.size())) {
    longer = read_before(channel, length, kLongestZeroTail + 2);
  }
  const std::size_t damage = damage_at_end(longer.empty() ? window : longer, length);
  if (damage == 0) return length;
  const std::int64_t repaired = length - static_cast<std::int64_t>(damage);
  const host::Status cut = host_.truncate(channel.handle, repaired);
  if (!cut.ok()) fail_open(channel.handle, disk_failure(cut));
  return repaired;
}

void ChannelLayer::fail_open(host::Handle handle, std::uint8_t code) {
  host_.close(handle);
  raise_run_time_error(code);
}

bool ChannelLayer::fill(Channel& channel) {
  if (!channel.more_data) return false;
  if (channel.buffer_index < channel.valid_count) return true;
  const host::TransferResult got =
      host_.read(channel.handle, channel.buffer.data(), channel.buffer.size());
  if (!got.status.ok()) {
    raise_run_time_error(channel.is_device() ? error::kDeviceIoError : disk_failure(got.status));
  }
  if (got.count == 0) {
    channel.more_data = false;
    return false;
  }
  channel.valid_count = got.count;
  channel.buffer_index = 0;
  return true;
}

Text ChannelLayer::read_characters(int count, int number) {
  Channel* channel = find(number);
  if (channel == nullptr) raise_run_time_error(error::kBadFileNameOrNumber);
  if (channel->is_output()) raise_run_time_error(error::kInputPastEnd);
  if (count < 0) raise_run_time_error(error::kIllegalFunctionCall);
  Text result;
  result.reserve(static_cast<std::size_t>(count));
  // Whole runs of the buffer at a time; on a disk file a 0x1A ends the file
  // and stays unread.
  while (result.size() < static_cast<std::size_t>(count)) {
    if (!fill(*channel)) raise_run_time_error(error::kInputPastEnd);
    std::string_view run(channel->buffer.data() + channel->buffer_index,
                         channel->valid_count - channel->buffer_index);
    run = run.substr(0, static_cast<std::size_t>(count) - result.size());
    if (channel->is_disk()) {
      const std::size_t mark = run.find(kEndOfFile);
      if (mark != std::string_view::npos) {
        channel->buffer_index += mark;
        channel->more_data = false;
        raise_run_time_error(error::kInputPastEnd);
      }
    }
    result.append(run);
    channel->buffer_index += run.size();
  }
  return result;
}

void ChannelLayer::select_output(int number) {
  const Channel* channel = find(number);
  if (channel == nullptr) raise_run_time_error(error::kBadFileNameOrNumber);
  if (!channel->is_output()) raise_run_time_error(error::kBadFileMode);
  selected_ = number;
}

bool ChannelLayer::selected_is_serial_port() const {
  const Channel* channel = find(selected_);
  return channel != nullptr &&
         (channel->device_code == device_code::kCom1 || channel->device_code == device_code::kCom2);
}

void ChannelLayer::write_character(char c) {
  Channel* channel = find(selected_);
  if (channel == nullptr) raise_run_time_error(error::kBadFileNameOrNumber);
  // A device opened under a file name would take 0x1A as its end.
  if (c == kEndOfFile && channel->character_device && channel->device_code == device_code::kDisk) {
    return;
  }
  if (channel->buffer_index == channel->buffer.size()) {
    write_out(selected_);
    channel = find(selected_);
  }
  channel->buffer[channel->buffer_index++] = c;
}

void ChannelLayer::write_text(std::string_view text) {
  Channel* channel = find(selected_);
  if (channel == nullptr) raise_run_time_error(error::kBadFileNameOrNumber);
  // A device takes its characters one at a time, and may drop some.
  if (channel->character_device) {
    for (char c : text) write_character(c);
    return;
  }
  while (!text.empty()) {
    if (channel->buffer_index == channel->buffer.size()) {
      write_out(selected_);
      channel = find(selected_);
    }
    const std::string_view run = text.substr(0, channel->buffer.size() - channel->buffer_index);
    std::copy(run.begin(), run.end(),
              channel->buffer.begin() + static_cast<std::ptrdiff_t>(channel->buffer_index));
    channel->buffer_index += run.size();
    text.remove_prefix(run.size());
  }
}

void ChannelLayer::end_of_print_statement() {
  const Channel* channel = find(selected_);
  if (channel != nullptr && channel->is_device()) write_out(selected_);
  selected_ = 0;
}

// A write-out that falls short or fails releases the channel before it
// raises, so that the end of the program never writes the buffer again.
void ChannelLayer::write_out(int number) {
  Channel& channel = *find(number);
  if (channel.buffer_index == 0) return;
  std::string_view waiting(channel.buffer.data(), channel.buffer_index);
  channel.buffer_index = 0;
  std::string drawn;
  if (channel.console_output) {
    drawn = channel.drawn(waiting);
    waiting = drawn;
  }
  const host::TransferResult wrote = host_.write(channel.handle, waiting.data(), waiting.size());
  if (wrote.status.ok() && wrote.count == waiting.size()) return;
  const bool device = channel.is_device();
  if (!device && channel.file_mode == file_mode::kAppend) put_back_log(channel);
  release(number);
  if (device) raise_run_time_error(error::kDeviceIoError);
  raise_run_time_error(wrote.status.ok() ? error::kDiskFull : disk_failure(wrote.status));
}

// Cuts the log back to its length at the open and writes back the characters
// from the append point on that the scan read. Whatever fails here, the
// caller still reports the write that fell short.
void ChannelLayer::put_back_log(Channel& channel) {
  host_.truncate(channel.handle, channel.length_at_open);
  if (channel.overwritten.empty()) return;
  if (host_.seek(channel.handle, channel.append_point, host::Origin::kStart).status.ok()) {
    host_.write(channel.handle, channel.overwritten.data(), channel.overwritten.size());
  }
}

// The log's line is on the disk before the lock goes, so a run that ends
// normally has its line kept through a power cut. A flush that fails is a
// write that failed: the log is put back and the channel released.
void ChannelLayer::flush_log(int number) {
  Channel& channel = *find(number);
  const host::Status flushed = host_.flush(channel.handle);
  if (flushed.ok()) return;
  put_back_log(channel);
  release(number);
  raise_run_time_error(flushed.error == host::dos::kDiskFull ? error::kDiskFull
                                                             : disk_failure(flushed));
}

void ChannelLayer::release(int number) {
  auto& slot = channels_[static_cast<std::size_t>(number)];
  host_.close(slot->handle);
  slot.reset();
  if (selected_ == number) selected_ = 0;
}

void ChannelLayer::close(int number) {
  Channel* channel = find(number);
  if (channel == nullptr) return;
  if (channel->is_output()) write_out(number);
  if (channel->is_disk() && channel->file_mode == file_mode::kAppend) flush_log(number);
  const bool device = channel->is_device();
  const host::Status closed = host_.close(channel->handle);
  channels_[static_cast<std::size_t>(number)].reset();
  if (selected_ == number) selected_ = 0;
  if (!closed.ok()) raise_run_time_error(device ? error::kDeviceIoError : disk_failure(closed));
}

void ChannelLayer::close_all() {
  for (std::size_t number = 1; number < channels_.size(); ++number) {
    if (channels_[number]) close(static_cast<int>(number));
  }
}

void ChannelLayer::make_room(int number) {
  const auto index = static_cast<std::size_t>(number);
  if (channels_.size() <= index) channels_.resize(index + 1);
}

void ChannelLayer::store(int number, std::unique_ptr<Channel> channel) {
  channels_[static_cast<std::size_t>(number)] = std::move(channel);
}

}  // namespace kestrin
