#include "logic/settings_step.h"

#include <cmath>

#include "logic/text_services.h"

namespace kestrin {
namespace {

// The rest of the tail: substring takes at most what is there.
constexpr int kRest = kMaxTextLength;

// A file name runs on to the end of the tail; it is cut after its first blank,
// which stays part of it.
void cut_at_blank(Text& name) {
  const std::int16_t blank = search(name, " ");
  if (blank > 0) name = substring(name, 1, blank);
}

}  // namespace

void settings_step(Runtime& runtime, Settings& settings) {
  settings.message_file_name = "messages";
  settings.output_file_name = "mylog.txt";
  settings.node_number = 1;
  const Text tail = command_tail(runtime.host);

  if (const std::int16_t p = search(tail, "/N"); p > 0) {
    const Text digit = substring(tail, p + 2, 1);
    runtime.at(FailurePoint::kConvertNodeCharacter);
    settings.node_number = static_cast<std::int16_t>(std::lround(read_number(digit)));
  }
  if (const std::int16_t p = search(tail, "/M"); p > 0) {
    settings.message_file_name = substring(tail, p + 2, kRest);
  }
  if (const std::int16_t p = search(tail, "/O"); p > 0) {
    settings.output_file_name = substring(tail, p + 2, kRest);
  }
  cut_at_blank(settings.message_file_name);
  cut_at_blank(settings.output_file_name);

  PrintStatements& print = runtime.print;
  print.text("Using MESSAGE file ", Follow::kJoin);
  print.text(settings.message_file_name, Follow::kEnd);
  print.text("Using OUTPUT file  ", Follow::kJoin);
  print.text(settings.output_file_name, Follow::kEnd);
  print.text("To process node", Follow::kJoin);
  print.integer(settings.node_number, Follow::kEnd);
}

}  // namespace kestrin
