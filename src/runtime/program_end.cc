/*
 * Runs the program's flow and brings it to an end: a run-time error is caught and reported, the
 * channels are closed, and the first error decides the exit status. run_program() repeats the
 * report and end_sequence() until a pass raises no error.
 */
#include "runtime/program_end.h"

#include <string_view>

namespace kestrin {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
// Every statement of the program carries line number 0.
constexpr std::string_view kLineNumber = "0";
constexpr std::string_view kModuleName = "KESTRIN ";

// The shifts 12, 8, 4 and 0 take the highest digit first and keep leading zeros: 0x1A2 gives
// "01A2".
void append_hex4(std::string& out, std::uint16_t value) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

std::string_view piece_text(std::uint8_t code) { return message_text(MessageKind::kPiece, code); }

int exit_status(const RunTimeError& first) {
  const int code = static_cast<std::uint8_t>(first.code);
  // Status 0 stands for a run without errors, so an error whose code is 0 ends with 1.
  return code != 0 ? code : 1;
}

}  // namespace

std::string fatal_error_report(const RunTimeError& error, FailurePoint point) {
  std::string out(kLineEnd);
  out += message_text(error.kind, static_cast<std::uint8_t>(error.code));
  if (error.kind == MessageKind::kNumbered) {
    out += piece_text(piece::kIn);
    out += piece_text(piece::kLine);
    out += kLineNumber;
    out += piece_text(piece::kOf);
    out += piece_text(piece::kModule);
    out += kModuleName;
    out += piece_text(piece::kAtAddress);
    append_hex4(out, kCodeSegment);
    out += ':';
    append_hex4(out, failure_offset(point));
  }
  out += kLineEnd;
  return out;
}

void end_sequence(Runtime& runtime, const std::optional<RunTimeError>& recorded) {
  // Closing comes first: if it raises an error, this pass shows no prompt and waits for no key.
  runtime.channels.close_all();
  if (recorded && recorded->kind == MessageKind::kNumbered && runtime.input_is_console &&
      runtime.output_is_console) {
    std::string prompt(kLineEnd);
    prompt += piece_text(piece::kHitAnyKey);
    runtime.host.write_console(prompt);
    runtime.host.wait_for_key();
    runtime.host.write_console(kLineEnd);
  }
}

int run_program(host::Host& host, const ProgramFlow& flow) {
  announce_no87(host);
  Runtime runtime(host, classify_console(host));
  std::optional<RunTimeError> recorded;
  try {
    flow(runtime);
  } catch (const RunTimeError& raised) {
    recorded = raised;
  }
  // Kept apart from `recorded`, which a failing close overwrites: if the flow raises 61 and a
  // close then raises 57, both are reported and the exit status is 61.
  std::optional<RunTimeError> first;
  // A close that fails while ending reports its own error at the same failure
  // point and ends again; the failed channel is released by then, so each
  // pass has fewer channels left to close.
  for (;;) {
    if (recorded) {
      if (!first) first = recorded;
      host.write_console(fatal_error_report(*recorded, runtime.failure_point));
    }
    try {
      end_sequence(runtime, recorded);
      break;
    } catch (const RunTimeError& raised) {
      recorded = raised;
    }
  }
  return first ? exit_status(*first) : 0;
}

}  // namespace kestrin
