/*
 * Finds a node's user name by reading the message file from its start, without seeking.
 */
#include "logic/lookup_step.h"

#include "logic/text_services.h"

namespace kestrin {

void lookup_step(Runtime& runtime, Settings& settings) {
  constexpr int kChannel = 1;
  runtime.at(FailurePoint::kOpenMessageFile);
  runtime.channels.open(settings.message_file_name, kChannel, kDefaultRecordLength, kModeInput);

  const auto block_count = static_cast<std::int16_t>(settings.node_number + 1);
  Text record;
  runtime.at(FailurePoint::kReadBlock);
  // Each read replaces the one before: node 1 reads bytes 1-128, then 129-256, and the name comes
  // from bytes 129-159.
  for (std::int16_t block = 1; block <= block_count; ++block) {
    record = runtime.channels.read_characters(kRecordLength, kChannel);
  }
  settings.user_name = substring(record, 1, kUserNameLength);

  runtime.at(FailurePoint::kCloseMessageFile);
  runtime.channels.close(kChannel);
}

}  // namespace kestrin
