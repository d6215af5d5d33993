/*
 * Supplies the data a fatal error report needs and the throw that leads to it. Two constant tables
 * do the work: messages are searched by kind and code together, while offsets are indexed directly
 * by failure point. A raise carries just the code and the kind, so the text has to be looked up
 * separately.
 */
#include "runtime/run_time_error.h"

#include <array>

namespace kestrin {
namespace {

struct Message {
  MessageKind kind;
  // Unique only within its kind: 7 is "Out of memory" as a numbered error but the key prompt as a
  // piece.
  std::uint8_t code;
  std::string_view text;
};

constexpr Message numbered(ErrorCode code, std::string_view text) {
  return {MessageKind::kNumbered, static_cast<std::uint8_t>(code), text};
}

constexpr std::array kMessages{
    numbered(error::kIllegalFunctionCall, "Illegal function call"),
    numbered(error::kOutOfMemory, "Out of memory"),
    numbered(error::kTypeMismatch, "Type mismatch"),
    numbered(error::kDeviceTimeout, "Device timeout"),
    numbered(error::kDeviceFault, "Device fault"),
    numbered(error::kOutOfPaper, "Out of paper"),
    numbered(error::kBadFileNameOrNumber, "Bad file name or number"),
    numbered(error::kFileNotFound, "File not found"),
    numbered(error::kBadFileMode, "Bad file mode"),
    numbered(error::kFileAlreadyOpen, "File already open"),
    numbered(error::kDeviceIoError, "Device I/O error"),
    numbered(error::kDiskFull, "Disk full"),
    numbered(error::kInputPastEnd, "Input past end of file"),
    numbered(error::kBadRecordNumber, "Bad record number"),
    numbered(error::kBadFileName, "Bad file name"),
    numbered(error::kTooManyFiles, "Too many files"),
    numbered(error::kDeviceUnavailable, "Device unavailable"),
    numbered(error::kPermissionDenied, "Permission denied"),
    numbered(error::kDiskNotReady, "Disk not ready"),
    numbered(error::kDiskMediaError, "Disk-media error"),
    numbered(error::kAdvancedFeature, "Advanced feature unavailable"),
    numbered(error::kPathFileAccess, "Path/File access error"),
    numbered(error::kPathNotFound, "Path not found"),
    numbered(error::kUnprintable, "Unprintable error"),
    Message{MessageKind::kPiece, piece::kHitAnyKey, "Hit any key to return to system"},
    Message{MessageKind::kPiece, piece::kIn, " in "},
    Message{MessageKind::kPiece, piece::kOf, " of "},
    Message{MessageKind::kPiece, piece::kLine, "line "},
    Message{MessageKind::kPiece, piece::kModule, "module "},
    Message{MessageKind::kPiece, piece::kAtAddress, " at address "},
    Message{MessageKind::kSystem, 0, "Requires DOS 2.10 or later"},
    Message{MessageKind::kSystem, 2, "Out of memory"},
    Message{MessageKind::kSystem, 3, "DOS memory-arena error"},
    Message{MessageKind::kSystem, 4, "Far heap corrupt"},
};

// One offset per failure point, in the order of the FailurePoint enumeration.
constexpr auto kOffsets =
    std::to_array<std::uint16_t>({0x0000, 0x0051, 0x00A7, 0x00D3, 0x00F2, 0x0149, 0x0173, 0x0198,
                                  0x01C1, 0x01E6, 0x020F, 0x0238});
// Index 11 for kCloseLogFile plus one gives the 12 offsets, so that enumerator must stay last for
// this check to hold.
static_assert(kOffsets.size() == static_cast<std::size_t>(FailurePoint::kCloseLogFile) + 1);

}  // namespace

// Scans linearly and returns the first match. A miss, such as numbered code 6, calls itself once
// more for code 255; that row must stay in the table, or the recursion would not end.
std::string_view message_text(MessageKind kind, std::uint8_t code) {
  for (const Message& m : kMessages) {
    if (m.kind == kind && m.code == code) return m.text;
  }
  return message_text(MessageKind::kNumbered, static_cast<std::uint8_t>(error::kUnprintable));
}

// The enumerator's value is the index, so kOpenMessageFile (2) gives 0x00A7; at() throws
// std::out_of_range for a value beyond the table.
std::uint16_t failure_offset(FailurePoint point) {
  return kOffsets.at(static_cast<std::size_t>(point));
}

// Throws by value, with the kind fixed to kNumbered.
void raise_run_time_error(ErrorCode code) { throw RunTimeError{code, MessageKind::kNumbered}; }

}  // namespace kestrin
