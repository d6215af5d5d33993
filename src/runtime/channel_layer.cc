#include "runtime/channel_layer.h"

#include <algorithm>
#include <limits>
#include <new>
#include <optional>

#include "runtime/cp437.h"
#include "runtime/log_tail.h"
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
// The scan for the append point reads enough to judge the tail as well.
static_assert(kAppendWindow >= static_cast<std::int64_t>(kTornTailWindow));
constexpr char kEndOfFile = 0x1A;
constexpr int kNoWrap = std::numeric_limits<int>::max();

bool is_channel_number(int number) { return number >= 1 && number <= kMaxChannel; }

// A refused transfer (read, write, flush, cut, lock, close) of a device is an
// I/O error. On a disk file, a write that falls short (success, but fewer
// characters) or a full disk is "Disk full", a sharing or lock violation a
// permission matter, anything else an access error.
ErrorCode transfer_failure(const host::Status& status, bool device) {
  if (device) return error::kDeviceIoError;
  if (status.ok() || status.error == host::dos::kDiskFull) return error::kDiskFull;
  return (status.extended == host::dos::kSharingViolation ||
          status.extended == host::dos::kLockViolation)
             ? error::kPermissionDenied
             : error::kPathFileAccess;
}

// The open calls of the channel layer: each reads a host status its own way.
enum class OpenUse : std::uint8_t {
  kInput,   // the open of a file for input
  kAppend,  // the first open of a file for append; a missing file is created
  kCreate,  // the create of that missing file
  kReopen,  // the open of the file the create made
  kDevice,  // the open of a device named with a colon
};

ErrorCode open_failure(const host::Status& status, OpenUse use) {
  namespace dos = host::dos;
  if (use == OpenUse::kDevice) {
    if (status.error == dos::kNoSuchUnit) return error::kDeviceUnavailable;
    return status.error == dos::kInvalidData ? error::kBadFileName : error::kDeviceIoError;
  }
  if (status.error == dos::kAccessDenied) {
    if (use != OpenUse::kCreate) return transfer_failure(status, false);
    return status.extended == dos::kNoDirectoryEntry ? error::kTooManyFiles
                                                     : error::kPathFileAccess;
  }
  if (status.error == dos::kPathNotFound && (use == OpenUse::kInput || use == OpenUse::kAppend)) {
    return error::kPathNotFound;
  }
  if (status.error == dos::kFileNotFound || use == OpenUse::kInput) return error::kFileNotFound;
  return error::kPathFileAccess;
}

}  // namespace

// What a channel is bound to.
enum class ChannelKind : std::uint8_t {
  kDiskFile,
  kFileDevice,  // a character device that DOS opened under a file name
  kKeyboard,
  kSerialPort,
};

struct ChannelLayer::Channel {
  std::uint8_t file_mode = 0;
  host::Handle handle = host::kNoHandle;
  ChannelKind kind = ChannelKind::kDiskFile;
  // A character device that is a terminal gets its characters drawn as the
  // screen form draws them, with no wrap and its line ends as they are.
  std::optional<ScreenCursor> terminal;
  bool more_data = true;
  std::vector<char> buffer;
  std::size_t valid_count = 0;
  std::size_t buffer_index = 0;
  std::string canonical_name;
  // What the append open found, so that a log whose write-out falls short
  // can be put back as it was: a line is in the log whole or not at all.
  std::int64_t length_at_open = 0;
  std::int64_t append_point = 0;
  std::string overwritten;
  // Characters written from the append point on: how many of `overwritten`
  // are no longer in the file.
  std::size_t written = 0;

  [[nodiscard]] bool is_output() const {
    return file_mode == file_mode::kOutput || file_mode == file_mode::kAppend;
  }
  [[nodiscard]] bool is_device() const { return kind != ChannelKind::kDiskFile; }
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
  if (!opened.status.ok()) raise_run_time_error(open_failure(opened.status, OpenUse::kDevice));
  auto channel = std::make_unique<Channel>();
  channel->file_mode = mode == file_mode::kAppend ? file_mode::kOutput : mode;
  channel->handle = opened.handle;
  channel->kind =
      which == host::Device::kKeyboard ? ChannelKind::kKeyboard : ChannelKind::kSerialPort;
  channel->buffer.resize(1);
  store(number, std::move(channel));
}

host::Handle ChannelLayer::open_disk_handle(const host::DosPath& path, std::uint8_t mode) {
  const bool input = mode == file_mode::kInput;
  const host::Access access = input ? host::Access::kRead : host::Access::kReadWrite;
  host::OpenResult opened = host_.open(path, access);
  if (opened.status.ok()) return opened.handle;
  if (input || opened.status.error != host::dos::kFileNotFound) {
    raise_run_time_error(open_failure(opened.status, input ? OpenUse::kInput : OpenUse::kAppend));
  }
  const host::Status created = host_.create(path);
  if (!created.ok()) raise_run_time_error(open_failure(created, OpenUse::kCreate));
  opened = host_.open(path, access);
  if (!opened.status.ok()) raise_run_time_error(open_failure(opened.status, OpenUse::kReopen));
  return opened.handle;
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
    channel->kind = ChannelKind::kFileDevice;
    if (info.console_output) {
      channel->terminal.emplace(ScreenCursor::Shape{host_.utf8_console(), kNoWrap, false, true});
    }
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
      fail_open(handle, transfer_failure(locked, false));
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
    if (!got.status.ok()) fail_open(channel.handle, transfer_failure(got.status, false));
    if (got.count == 0) break;
    window.append(channel.buffer.data(), std::min(got.count, wanted - window.size()));
  }
  return window;
}

// The cut runs under the lock, so no other run is writing the tail it cuts.
// A window that came back short (the file cut meanwhile by a program that
// ignores the lock) does not end at `length`: what it shows is not what a
// cut would take, so nothing is cut.
std::int64_t ChannelLayer::cut_back_damage(Channel& channel, std::int64_t length,
                                           const std::string& window) {
  if (static_cast<std::int64_t>(window.size()) != std::min(length, kAppendWindow)) return length;
  const std::size_t damage = torn_tail_length(window, length);
  if (damage == 0) return length;
  const std::int64_t repaired = length - static_cast<std::int64_t>(damage);
  const host::Status cut = host_.truncate(channel.handle, repaired);
  if (!cut.ok()) fail_open(channel.handle, transfer_failure(cut, false));
  return repaired;
}

void ChannelLayer::fail_open(host::Handle handle, ErrorCode code) {
  host_.close(handle);
  raise_run_time_error(code);
}

bool ChannelLayer::fill(Channel& channel) {
  if (!channel.more_data) return false;
  if (channel.buffer_index < channel.valid_count) return true;
  const host::TransferResult got =
      host_.read(channel.handle, channel.buffer.data(), channel.buffer.size());
  if (!got.status.ok()) raise_run_time_error(transfer_failure(got.status, channel.is_device()));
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
    if (!channel->is_device()) {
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
  return channel != nullptr && channel->kind == ChannelKind::kSerialPort;
}

void ChannelLayer::write_character(char c) {
  Channel* channel = find(selected_);
  if (channel == nullptr) raise_run_time_error(error::kBadFileNameOrNumber);
  // A device opened under a file name would take 0x1A as its end.
  if (c == kEndOfFile && channel->kind == ChannelKind::kFileDevice) return;
  if (channel->buffer_index == channel->buffer.size()) write_out(selected_);
  channel->buffer[channel->buffer_index++] = c;
}

void ChannelLayer::write_text(std::string_view text) {
  Channel* channel = find(selected_);
  if (channel == nullptr) raise_run_time_error(error::kBadFileNameOrNumber);
  // A device takes its characters one at a time, and may drop some.
  if (channel->is_device()) {
    for (char c : text) write_character(c);
    return;
  }
  while (!text.empty()) {
    if (channel->buffer_index == channel->buffer.size()) write_out(selected_);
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
  if (channel.terminal) {
    for (const char c : waiting) channel.terminal->draw(static_cast<unsigned char>(c), drawn);
    waiting = drawn;
  }
  const host::TransferResult wrote = host_.write(channel.handle, waiting.data(), waiting.size());
  channel.written += wrote.count;
  if (wrote.status.ok() && wrote.count == waiting.size()) return;
  const bool device = channel.is_device();
  if (!device && channel.file_mode == file_mode::kAppend) put_back_log(channel);
  release(number);
  raise_run_time_error(transfer_failure(wrote.status, device));
}

// Cuts the log back to its length at the open and writes back the characters
// from the append point on that the scan read and the line overwrote. Where
// they cannot be written back, the log is cut at the append point instead:
// the end-of-file mark and what followed it are gone either way, and the start
// of the line must not stay in their place, where every later line would stand
// off the grid. Whatever fails here, the caller still reports the write that
// fell short.
void ChannelLayer::put_back_log(Channel& channel) {
  host_.truncate(channel.handle, channel.length_at_open);
  const std::size_t lost = std::min(channel.written, channel.overwritten.size());
  if (lost == 0) return;
  if (host_.seek(channel.handle, channel.append_point, host::Origin::kStart).status.ok()) {
    const host::TransferResult wrote =
        host_.write(channel.handle, channel.overwritten.data(), lost);
    if (wrote.status.ok() && wrote.count == lost) return;
  }
  host_.truncate(channel.handle, channel.append_point);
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
  raise_run_time_error(transfer_failure(flushed, false));
}

host::Status ChannelLayer::release(int number) {
  auto& slot = channels_[static_cast<std::size_t>(number)];
  const host::Status closed = host_.close(slot->handle);
  slot.reset();
  if (selected_ == number) selected_ = 0;
  return closed;
}

// Once the flush has taken a log's line, the line is on the disk and the
// lock goes with the handle, whatever the close answers: a close that fails
// then can neither take the line back nor keep another run from appending
// after it. The line counts as logged; a failure reported here would have
// its caller log it a second time.
void ChannelLayer::close(int number) {
  Channel* channel = find(number);
  if (channel == nullptr) return;
  if (channel->is_output()) write_out(number);
  const bool device = channel->is_device();
  const bool log = !device && channel->file_mode == file_mode::kAppend;
  if (log) flush_log(number);
  const host::Status closed = release(number);
  if (!closed.ok() && !log) raise_run_time_error(transfer_failure(closed, device));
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
