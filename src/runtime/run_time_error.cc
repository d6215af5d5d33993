#include "runtime/run_time_error.h"

#include <array>

namespace kestrin {
namespace {

struct Message {
  MessageKind kind;
  std::uint8_t code;
  std::string_view text;
};

constexpr std::array kMessages{
    Message{MessageKind::kNumbered, error::kIllegalFunctionCall, "Illegal function call"},
    Message{MessageKind::kNumbered, error::kOutOfMemory, "Out of memory"},
    Message{MessageKind::kNumbered, error::kTypeMismatch, "Type mismatch"},
    Message{MessageKind::kNumbered, error::kDeviceTimeout, "Device timeout"},
    Message{MessageKind::kNumbered, error::kDeviceFault, "Device fault"},
    Message{MessageKind::kNumbered, error::kOutOfPaper, "Out of paper"},
    Message{MessageKind::kNumbered, error::kBadFileNameOrNumber, "Bad file name or number"},
    Message{MessageKind::kNumbered, error::kFileNotFound, "File not found"},
    Message{MessageKind::kNumbered, error::kBadFileMode, "Bad file mode"},
    Message{MessageKind::kNumbered, error::kFileAlreadyOpen, "File already open"},
    Message{MessageKind::kNumbered, error::kDeviceIoError, "Device I/O error"},
    Message{MessageKind::kNumbered, error::kDiskFull, "Disk full"},
    Message{MessageKind::kNumbered, error::kInputPastEnd, "Input past end of file"},
    Message{MessageKind::kNumbered, error::kBadRecordNumber, "Bad record number"},
    Message{MessageKind::kNumbered, error::kBadFileName, "Bad file name"},
    Message{MessageKind::kNumbered, error::kTooManyFiles, "Too many files"},
    Message{MessageKind::kNumbered, error::kDeviceUnavailable, "Device unavailable"},
    Message{MessageKind::kNumbered, error::kPermissionDenied, "Permission denied"},
    Message{MessageKind::kNumbered, error::kDiskNotReady, "Disk not ready"},
    Message{MessageKind::kNumbered, error::kDiskMediaError, "Disk-media error"},
    Message{MessageKind::kNumbered, error::kAdvancedFeature, "Advanced feature unavailable"},
    Message{MessageKind::kNumbered, error::kPathFileAccess, "Path/File access error"},
    Message{MessageKind::kNumbered, error::kPathNotFound, "Path not found"},
    Message{MessageKind::kNumbered, error::kUnprintable, "Unprintable error"},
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
constexpr std::array<std::uint16_t, 12> kOffsets{
    0x0000, 0x0051, 0x00A7, 0x00D3, 0x00F2, 0x0149, 0x0173, 0x0198, 0x01C1, 0x01E6, 0x020F, 0x0238,
};

}  // namespace

std::string_view message_text(MessageKind kind, std::uint8_t code) {
  for (const Message& m : kMessages) {
    if (m.kind == kind && m.code == code) return m.text;
  }
  return message_text(MessageKind::kNumbered, error::kUnprintable);
}

std::uint16_t failure_offset(FailurePoint point) {
  return kOffsets.at(static_cast<std::size_t>(point));
}

void raise_run_time_error(std::uint8_t code, MessageKind kind) { throw RunTimeError{code, kind}; }

}  // namespace kestrin
