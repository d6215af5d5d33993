// What a dry run makes of a serial line's device from what the system shows
// of it: sysfs, the kernel's lists in /proc, or only its device number.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/posix_internal.h"

namespace kestrin::host {
namespace {

// /proc/tty/drivers of a machine with the 8250 driver for four lines, a USB
// serial adapter driver and the pseudo-terminals, as Linux 6 lists them.
const std::string kDrivers =
    "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
    "/dev/console         /dev/console    5       1 system:console\n"
    "/dev/ptmx            /dev/ptmx       5       2 system\n"
    "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n"
    "usbserial            /dev/ttyUSB   188 0-511 serial\n"
    "serial               /dev/ttyS       4 64-67 serial\n"
    "pty_slave            /dev/pts      136 0-1048575 pty:slave\n"
    "pty_master           /dev/ptm      128 0-1048575 pty:master\n"
    "unknown              /dev/tty        4 1-63 console\n";

// /proc/tty/driver/serial: a port on ttyS0 and ttyS2, none found on the others.
const std::string kSerialPorts =
    "serinfo:1.0 driver revision:\n"
    "0: uart:16550A port:000003F8 irq:4 tx:0 rx:0\n"
    "1: uart:unknown port:000002F8 irq:3\n"
    "2: uart:16550A port:000003E8 irq:4 tx:0 rx:0 RTS|DTR\n"
    "3: uart:unknown port:000002E8 irq:3\n";

// /proc/tty/driver/usbserial: only the adapters plugged in, here ttyUSB1.
const std::string kUsbPorts =
    "usbserinfo:1.0 driver:2.0\n"
    "1: module:pl2303 name:\"pl2303\" vendor:067b product:2303 num_ports:1 port:0 "
    "path:usb-0000:00:14.0-2\n";

TEST(PosixProbeTest, TheKernelsListOfDriversNamesTheDriverAndTheLine) {
  const struct {
    unsigned major, minor;
    std::optional<std::string> name;
    std::string type;
    unsigned line;
  } cases[] = {
      {4, 64, "serial", "serial", 0},
      {4, 67, "serial", "serial", 3},
      {4, 68, std::nullopt, "", 0},
      {4, 63, "unknown", "console", 62},
      {4, 0, "/dev/vc/0", "system:vtmaster", 0},
      {136, 1048575, "pty_slave", "pty:slave", 1048575},
      {188, 1, "usbserial", "serial", 1},
      {1, 3, std::nullopt, "", 0},
      {5, 1, "/dev/console", "system:console", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + ":" + std::to_string(c.minor));
    const std::optional<TtyDriver> driver = tty_driver_of(kDrivers, c.major, c.minor);
    ASSERT_EQ(driver.has_value(), c.name.has_value());
    if (!driver) continue;
    EXPECT_EQ(driver->name, *c.name);
    EXPECT_EQ(driver->type, c.type);
    EXPECT_EQ(driver->line, c.line);
  }
  // A range of one number, as a kernel with one 8250 line lists it.
  EXPECT_TRUE(tty_driver_of("serial_8250  /dev/ttyS  4  64 serial\n", 4, 64));
  EXPECT_FALSE(tty_driver_of("serial_8250  /dev/ttyS  4  64 serial\n", 4, 65));
  EXPECT_FALSE(tty_driver_of("", 4, 64));
}

// Facts from sysfs alone: an entry of the tty subsystem.
LineFacts sysfs(unsigned major, unsigned minor, const char* subsystem, bool device,
                std::optional<std::string> type) {
  LineFacts facts;
  facts.major = major;
  facts.minor = minor;
  facts.sysfs_entry = true;
  facts.sysfs_subsystem = subsystem;
  facts.sysfs_device = device;
  facts.sysfs_type = std::move(type);
  return facts;
}

// Facts from /proc alone (no sysfs), with the given list of ports.
LineFacts proc(unsigned major, unsigned minor, std::optional<std::string> ports = std::nullopt) {
  LineFacts facts;
  facts.major = major;
  facts.minor = minor;
  facts.tty_drivers = kDrivers;
  facts.port_list = std::move(ports);
  return facts;
}

// Facts from nothing but the device number: neither /sys nor /proc is there.
LineFacts bare(unsigned major, unsigned minor) {
  LineFacts facts;
  facts.major = major;
  facts.minor = minor;
  return facts;
}

TEST(PosixProbeTest, EachSourceTellsTheKindOfLineAsTheRunsOpenWouldFindIt) {
  const struct {
    const char* name;
    LineFacts facts;
    LineKind kind;
  } cases[] = {
      // sysfs: the subsystem, the port type (0: no port found), the hardware link.
      {"a 16550A port", sysfs(4, 64, "tty", true, "4\n"), LineKind::kSerialPort},
      {"port type 1", sysfs(4, 65, "tty", true, "1\n"), LineKind::kSerialPort},
      {"port type 0: no port", sysfs(4, 65, "tty", true, "0\n"), LineKind::kNoPort},
      {"a USB adapter has no type", sysfs(188, 0, "tty", true, std::nullopt),
       LineKind::kSerialPort},
      {"a virtual console", sysfs(4, 1, "tty", false, std::nullopt), LineKind::kTerminal},
      {"the null device", sysfs(1, 3, "mem", false, std::nullopt), LineKind::kNotATerminal},
      {"/dev/tty, whatever sysfs says", sysfs(5, 0, "tty", false, std::nullopt),
       LineKind::kControllingTerminal},
      // /proc: the driver's type, and the driver's list of ports.
      {"a port the serial core found", proc(4, 66, kSerialPorts), LineKind::kSerialPort},
      {"uart:unknown", proc(4, 65, kSerialPorts), LineKind::kNoPort},
      {"an adapter plugged in", proc(188, 1, kUsbPorts), LineKind::kSerialPort},
      {"an adapter not plugged in", proc(188, 0, kUsbPorts), LineKind::kNoPort},
      {"a serial line, no list of ports readable", proc(4, 64), LineKind::kSerialMaybe},
      {"a list of ports of another form", proc(4, 64, "0: something\n"), LineKind::kSerialMaybe},
      {"the null device is in no driver's range", proc(1, 3), LineKind::kNotATerminal},
      {"a line past the driver's range", proc(4, 68, kSerialPorts), LineKind::kNotATerminal},
      {"a pseudo-terminal outside devpts", proc(136, 4), LineKind::kPseudoTerminal},
      {"a virtual console", proc(4, 2), LineKind::kTerminal},
      {"the console", proc(5, 1), LineKind::kTerminal},
      {"/dev/tty", proc(5, 0), LineKind::kControllingTerminal},
      // The device number alone.
      {"the null device", bare(1, 3), LineKind::kNotATerminal},
      {"ttyS0", bare(4, 64), LineKind::kSerialMaybe},
      {"tty1", bare(4, 1), LineKind::kTerminal},
      {"a pseudo-terminal", bare(136, 7), LineKind::kPseudoTerminal},
      {"the last pseudo-terminal major", bare(143, 0), LineKind::kPseudoTerminal},
      {"/dev/tty", bare(5, 0), LineKind::kControllingTerminal},
      {"/dev/ptmx", bare(5, 2), LineKind::kTerminal},
      {"a USB adapter's number", bare(188, 0), LineKind::kUnknown},
      {"a number the kernel hands out as it goes", bare(240, 0), LineKind::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line_kind(c.facts), c.kind);
  }
  // Whatever else is known, an entry on the pseudo-terminals' file system is one.
  LineFacts on_devpts = bare(240, 3);
  on_devpts.on_pty_file_system = true;
  EXPECT_EQ(line_kind(on_devpts), LineKind::kPseudoTerminal);
  // sysfs, where it has the entry, comes before the kernel's lists.
  LineFacts both = sysfs(4, 65, "tty", true, "0\n");
  both.tty_drivers = kDrivers;
  both.port_list = "serinfo:1.0 driver revision:\n1: uart:16550A port:000002F8 irq:3\n";
  EXPECT_EQ(line_kind(both), LineKind::kNoPort);
}

}  // namespace
}  // namespace kestrin::host
