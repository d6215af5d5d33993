// Run-time errors: their codes, the message table, the failure points of the
// program's service calls, and the raise that ends the program.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrin {

// Groups the messages and decides the shape of the report and the end.
enum class MessageKind : std::uint8_t {
  kNumbered = 0x10,  // a numbered run-time error: report with location, key prompt
  kPiece = 0x80,     // pieces of the report and of the key prompt
  kSystem = 0x98,    // a system failure: report without location, never a prompt
};

// Codes of the numbered run-time errors that this system can raise.
namespace error {
inline constexpr std::uint8_t kIllegalFunctionCall = 5;
inline constexpr std::uint8_t kOutOfMemory = 7;
inline constexpr std::uint8_t kTypeMismatch = 13;
inline constexpr std::uint8_t kDeviceTimeout = 24;
inline constexpr std::uint8_t kDeviceFault = 25;
inline constexpr std::uint8_t kOutOfPaper = 27;
inline constexpr std::uint8_t kBadFileNameOrNumber = 52;
inline constexpr std::uint8_t kFileNotFound = 53;
inline constexpr std::uint8_t kBadFileMode = 54;
inline constexpr std::uint8_t kFileAlreadyOpen = 55;
inline constexpr std::uint8_t kDeviceIoError = 57;
inline constexpr std::uint8_t kDiskFull = 61;
inline constexpr std::uint8_t kInputPastEnd = 62;
inline constexpr std::uint8_t kBadRecordNumber = 63;
inline constexpr std::uint8_t kBadFileName = 64;
inline constexpr std::uint8_t kTooManyFiles = 67;
inline constexpr std::uint8_t kDeviceUnavailable = 68;
inline constexpr std::uint8_t kPermissionDenied = 70;
inline constexpr std::uint8_t kDiskNotReady = 71;
inline constexpr std::uint8_t kDiskMediaError = 72;
inline constexpr std::uint8_t kAdvancedFeature = 73;
inline constexpr std::uint8_t kPathFileAccess = 75;
inline constexpr std::uint8_t kPathNotFound = 76;
inline constexpr std::uint8_t kUnprintable = 255;
}  // namespace error

// Codes of the report pieces.
namespace piece {
inline constexpr std::uint8_t kHitAnyKey = 7;
inline constexpr std::uint8_t kIn = 8;
inline constexpr std::uint8_t kOf = 9;
inline constexpr std::uint8_t kLine = 10;
inline constexpr std::uint8_t kModule = 11;
inline constexpr std::uint8_t kAtAddress = 12;
}  // namespace piece

// The message text of (kind, code); "Unprintable error" when the table has none.
std::string_view message_text(MessageKind kind, std::uint8_t code);

// The eleven service calls of the program that can fail, in the order the
// program makes them. kNone is the state before the first of them.
enum class FailurePoint : std::uint8_t {
  kNone,
  kConvertNodeCharacter,
  kOpenMessageFile,
  kReadBlock,
  kCloseMessageFile,
  kOpenLogFile,
  kPrintUserName,
  kPrintFirstBlank,
  kPrintTime,
  kPrintSecondBlank,
  kPrintDate,
  kCloseLogFile,
};

// The segment that the report names for the program's code.
inline constexpr std::uint16_t kCodeSegment = 0x1F4A;

// The offset of a failure point within the program's code: fixed, and
// different for every failure point.
std::uint16_t failure_offset(FailurePoint point);

// What a raise carries to the end sequence.
struct RunTimeError {
  std::uint8_t code;
  MessageKind kind;
};

// Raises a run-time error. It never returns: it unwinds to the program end,
// which writes the report for it and runs the end sequence.
[[noreturn]] void raise_run_time_error(std::uint8_t code,
                                       MessageKind kind = MessageKind::kNumbered);

}  // namespace kestrin
