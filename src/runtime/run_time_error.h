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
enum class ErrorCode : std::uint8_t {
  kIllegalFunctionCall = 5,
  kOutOfMemory = 7,
  kTypeMismatch = 13,
  kDeviceTimeout = 24,
  kDeviceFault = 25,
  kOutOfPaper = 27,
  kBadFileNameOrNumber = 52,
  kFileNotFound = 53,
  kBadFileMode = 54,
  kFileAlreadyOpen = 55,
  kDeviceIoError = 57,
  kDiskFull = 61,
  kInputPastEnd = 62,
  kBadRecordNumber = 63,
  kBadFileName = 64,
  kTooManyFiles = 67,
  kDeviceUnavailable = 68,
  kPermissionDenied = 70,
  kDiskNotReady = 71,
  kDiskMediaError = 72,
  kAdvancedFeature = 73,
  kPathFileAccess = 75,
  kPathNotFound = 76,
  kUnprintable = 255,
};
namespace error {
using enum ErrorCode;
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
  ErrorCode code;
  MessageKind kind;
};

// Raises a run-time error. It never returns: it unwinds to the program end,
// which writes the report for it and runs the end sequence.
[[noreturn]] void raise_run_time_error(ErrorCode code);

}  // namespace kestrin
