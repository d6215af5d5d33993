#include "runtime/channel_layer.h"

#include <algorithm>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "runtime/cp437.h"
#include "runtime/log_append.h"
#include "runtime/run_time_error.h"
#include "runtime/serial_options.h"
#include "runtime/transfer_failure.h"

namespace kestrin {
namespace {

namespace file_mode {
constexpr std::uint8_t kInput = 0x01;
constexpr std::uint8_t kOutput = 0x02;
constexpr std::uint8_t kAppend = 0x08;
}  // namespace file_mode

constexpr int kMaxChannel = 255;
constexpr std::size_t kDiskBufferSize = 512;
constexpr int kNoWrap = std::numeric_limits<int>::max();

bool is_channel_number(int number) { return number >= 1 && number <= kMaxChannel; }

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

// The handle of an open under way: closed when the open raises, kept by the
// channel once it is bound.
class OpenedHandle final {
 public:
  OpenedHandle(host::Host& host, host::Handle handle) : host_(host), handle_(handle) {}
  OpenedHandle(const OpenedHandle&) = delete;
  OpenedHandle& operator=(const OpenedHandle&) = delete;
  ~OpenedHandle() {
    if (handle_ != host::kNoHandle) host_.close(handle_);
  }

  [[nodiscard]] host::Handle get() const { return handle_; }
  // Hands the handle on; it is no longer closed here.
  host::Handle keep() { return std::exchange(handle_, host::kNoHandle); }

 private:
  host::Host& host_;
  host::Handle handle_;
};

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
  // Set on a disk file opened for append: the log.
  std::optional<LogAppend> log;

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

void ChannelLayer::refuse_second_append(const CanonicalName& name) const {
  for (const auto& other : channels_) {
    if (other && other->canonical_name == name.text) {
      raise_run_time_error(error::kFileAlreadyOpen);
    }
  }
}

std::unique_ptr<ChannelLayer::Channel> ChannelLayer::new_disk_channel(int number,
                                                                      int record_length) {
  try {
    make_room(number);
    auto channel = std::make_unique<Channel>();
    channel->buffer.resize(record_length == kDefaultRecordLength
                               ? kDiskBufferSize
                               : static_cast<std::size_t>(record_length));
    return channel;
  } catch (const std::bad_alloc&) {
    raise_run_time_error(error::kOutOfMemory);
  }
}

// A device that DOS opened under a file name: raw, one character at a time.
void ChannelLayer::bind_file_device(Channel& channel, const host::DeviceInfo& info,
                                    host::Handle handle) {
  channel.kind = ChannelKind::kFileDevice;
  if (info.console_output) {
    channel.terminal.emplace(ScreenCursor::Shape{host_.utf8_console(), kNoWrap, false, true});
  }
  if (!host_.set_raw(handle).ok()) raise_run_time_error(error::kDeviceIoError);
  channel.buffer.resize(1);
  if (channel.file_mode == file_mode::kAppend) channel.file_mode = file_mode::kOutput;
}

void ChannelLayer::open_disk(const CanonicalName& name, int number, int record_length,
                             std::uint8_t mode) {
  if (mode == file_mode::kAppend) refuse_second_append(name);
  OpenedHandle handle(
      host_, open_disk_handle(host::DosPath{name.text, name.spelling, name.separators}, mode));
  std::unique_ptr<Channel> channel = new_disk_channel(number, record_length);
  channel->file_mode = mode;
  channel->canonical_name = name.text;
  const host::DeviceInfo info = host_.device_info(handle.get());
  if (info.character_device) {
    bind_file_device(*channel, info, handle.get());
  } else if (mode == file_mode::kAppend) {
    channel->log = open_log_append(host_, handle.get(), channel->buffer);
    channel->more_data = false;
  }
  channel->handle = handle.keep();
  store(number, std::move(channel));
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

// A write-out that falls short or fails closes and frees the channel before it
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
  if (channel.log) channel.log->written += wrote.count;
  if (wrote.status.ok() && wrote.count == waiting.size()) return;
  const bool device = channel.is_device();
  if (channel.log) put_back_log(host_, channel.handle, *channel.log);
  close_and_free(number);
  raise_run_time_error(transfer_failure(wrote.status, device));
}

host::Status ChannelLayer::close_and_free(int number) {
  auto& slot = channels_[static_cast<std::size_t>(number)];
  const host::Status closed = host_.close(slot->handle);
  slot.reset();
  if (selected_ == number) selected_ = 0;
  return closed;
}

// A write-out or flush that fails puts the log back and closes and frees the channel
// before it raises. Once the flush has taken a log's line, the line is on the
// disk and the lock goes with the handle, whatever the close answers: a close
// that fails then can neither take the line back nor keep another run from
// appending after it. The line counts as logged; a failure reported here
// would have its caller log it a second time.
void ChannelLayer::close(int number) {
  Channel* channel = find(number);
  if (channel == nullptr) return;
  if (channel->is_output()) write_out(number);
  const bool device = channel->is_device();
  const bool log = channel->log.has_value();
  if (log) {
    const host::Status flushed = flush_log_append(host_, channel->handle, *channel->log);
    if (!flushed.ok()) {
      close_and_free(number);
      raise_run_time_error(transfer_failure(flushed, false));
    }
  }
  const host::Status closed = close_and_free(number);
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
