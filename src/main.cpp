// kestrin: logs the user of a bulletin-board node.
#include <cstring>
#include <string_view>

#include "logic/program_flow.h"
#include "runtime/program_end.h"
#include "version.h"

#if defined(_WIN32)
#include "host/windows_host.h"
using NativeHost = kestrin::host::WindowsHost;
#else
#include "host/posix_host.h"
using NativeHost = kestrin::host::PosixHost;
#endif

namespace {

constexpr std::string_view kUsage =
    "Usage: kestrin [/Nn] [/Mmessage-file] [/Ooutput-file]\n"
    "Appends the user of node n (0-9, default 1), taken from the 128-character\n"
    "records of the message file (default \"messages\"), with the time and date,\n"
    "to the output file (default \"mylog.txt\"). Switches may be in either case;\n"
    "a file name runs to the next blank. Use \\ in paths: / starts a switch.\n";

}  // namespace

int main(int argc, char** argv) {
  NativeHost host(argc, argv);
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    host.write_console(kUsage);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::string line = "kestrin ";
    line += kestrin::kVersion;
    line += '\n';
    host.write_console(line);
    return 0;
  }
  return kestrin::run_program(host, kestrin::run_program_flow);
}
