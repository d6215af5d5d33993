// The Settings record: the only data that passes from one step to the next.
#pragma once

#include <cstdint>

#include "runtime/text.h"

namespace kestrin {

struct Settings {
  Text message_file_name;
  Text output_file_name;
  std::int16_t node_number = 0;
  Text user_name;
};

}  // namespace kestrin
