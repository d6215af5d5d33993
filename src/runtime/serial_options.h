// The options of a serial-port device name: "COM1:9600,N,8,1".
#pragma once

#include <optional>
#include <string_view>

#include "host/host.h"

namespace kestrin {

// Reads `speed,parity,data,stop`; every field may be left empty (or left
// off at the end) to keep the line's setting, and blanks at the end do not
// count. Nothing when a field cannot be read: a speed that is no whole
// number, a parity other than N, E or O, data bits outside 5-8, stop bits
// other than 1 or 2, or more than four fields.
std::optional<host::SerialOptions> parse_serial_options(std::string_view options);

}  // namespace kestrin
