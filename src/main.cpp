// kestrin: logs the user of a bulletin-board node.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "host/dos/letters.h"
#include "logic/explain.h"
#include "logic/lookup_step.h"
#include "logic/program_flow.h"
#include "runtime/file_names.h"
#include "runtime/log_append.h"
#include "runtime/program_end.h"
#include "version.h"

#if defined(_WIN32)
#include "host/windows_host.h"
using NativeHost = kestrin::host::WindowsHost;
using NativeInspector = kestrin::host::WindowsInspector;
#else
#include "host/posix_host.h"
using NativeHost = kestrin::host::PosixHost;
using NativeInspector = kestrin::host::PosixInspector;
#endif

namespace {

// The usage, with the program's own numbers filled in.
std::string usage() {
  using std::to_string;
  return "Usage: kestrin [/Nn] [/Mmessage-file] [/Ooutput-file]\n"
         "       kestrin --explain ARGUMENTS...  (a dry run: tells what a run with\n"
         "                 these arguments would do, warns of traps, changes nothing)\n"
         "       kestrin --help | -h | /? | --version\n"
         "Logs the user of node n (from its " +
         to_string(kestrin::kRecordLength) +
         "-character record in the message file)\n"
         "with the time and date to the output file.\n"
         "  /Nn     the node, one digit 0-9 (default 1); /N10 is node 1\n"
         "  /Mfile  the message file (default messages)\n"
         "  /Ofile  the output file, the log (default mylog.txt)\n"
         "Switches stand anywhere, in either case; a name runs to the next blank.\n"
         "Write paths with \\ and quote them: '/MC:\\BBS\\NODES.DAT'.\n"
         "Drives: KESTRIN_DRIVE_C=/srv/bbs makes C: that folder (any letter A-Z);\n"
         "without one, C: is the root of the file system.\n"
         "Exit status:\n"
         "   0 the line was logged            61 disk full; the log is left as it was\n"
         "   2 an unknown or mistyped option  62 message file too short for the node\n"
         "  13 /N% (type mismatch)            64 bad file name, or over " +
         to_string(kestrin::kMaxCanonicalLength) +
         " characters\n"
         "  52 an empty file name             68 device unavailable (or D:X, no drive D:)\n"
         "  53 message file not found         70 the log stayed locked for " +
         to_string(kestrin::kLockTimeoutMs / 1000) +
         " seconds\n"
         "  54 device not usable that way     75 no access to a file or directory\n"
         "  57 device I/O error               76 a directory in the name is missing\n"
         "                                      (or D:\\X, no drive D:)\n"
         "At a terminal a failure waits for a key: run with </dev/null in scripts.\n"
         "Manual: man kestrin, and README.md in the documentation directory.\n";
}

// What the arguments ask for. An argument that begins with "--" is always one
// of the program's own options, never command tail text: a mistyped
// --explain must not log a real line. Nor must -explain or /HELP: a whole
// argument that spells a long option with one dash or a slash, in any case,
// is that option mistyped (a caller's tail never holds these words).
enum class Ask { kRun, kHelp, kVersion, kExplain, kRefuse };

struct Asked {
  Ask ask = Ask::kRun;
  std::string_view option;  // the option refused
};

constexpr std::array<std::string_view, 3> kLongOptions = {"--help", "--version", "--explain"};

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (kestrin::host::lower_letter(a[i]) != kestrin::host::lower_letter(b[i])) return false;
  }
  return true;
}

// The long option that `arg` spells with one dash, a slash or another case,
// or nothing when it spells none.
std::string_view meant(std::string_view arg) {
  for (const std::string_view option : kLongOptions) {
    const std::string_view word = option.substr(2);
    if (arg != option && same_letters(arg, option)) return option;
    if (arg.size() == word.size() + 1 && (arg[0] == '-' || arg[0] == '/') &&
        same_letters(arg.substr(1), word)) {
      return option;
    }
  }
  return {};
}

bool is_option(std::string_view arg) { return arg.substr(0, 2) == "--" || !meant(arg).empty(); }

Asked asked(int argc, char** argv) {
  if (argc < 2) return {};
  const std::string_view first = argv[1];
  // Whatever follows --help or --version, they only print.
  if (first == "--help") return {Ask::kHelp, {}};
  if (first == "--version") return {Ask::kVersion, {}};
  // -h and /? are DOS habits, and ordinary tail text with anything after them.
  if (argc == 2 && (first == "-h" || first == "/?")) return {Ask::kHelp, {}};
  const bool explain = first == "--explain";
  for (int i = explain ? 2 : 1; i < argc; ++i) {
    if (is_option(argv[i])) return {Ask::kRefuse, argv[i]};
  }
  return {explain ? Ask::kExplain : Ask::kRun, {}};
}

// One line on standard error; nothing is opened.
int refuse(std::string_view option) {
  std::string text = "kestrin: ";
  if (option == "--explain") {
    text += "--explain must come first, before the arguments of the run";
  } else if (const std::string_view right = meant(option); !right.empty()) {
    text += "unknown option ";
    text += option;
    text += "; the option is ";
    text += right;
  } else {
    text += "unknown option ";
    text += option;
  }
  text += " (kestrin --help tells the options)\n";
  (void)std::fputs(text.c_str(), stderr);
  return 2;
}

// The length of the arguments after the first `skipped` ones, joined by blanks.
std::size_t joined_length(int argc, char** argv, int skipped) {
  std::size_t length = 0;
  for (int i = 1 + skipped; i < argc; ++i) {
    if (i > 1 + skipped) ++length;
    length += std::strlen(argv[i]);
  }
  return length;
}

}  // namespace

int main(int argc, char** argv) {
  const Asked what = asked(argc, argv);
  if (what.ask == Ask::kRefuse) return refuse(what.option);
  if (what.ask == Ask::kExplain) {
    NativeHost host(argc, argv, 1);
    NativeInspector inspector(host);
    return kestrin::explain(host, inspector, joined_length(argc, argv, 1));
  }
  NativeHost host(argc, argv);
  if (what.ask == Ask::kHelp) {
    host.write_console(usage());
    return 0;
  }
  if (what.ask == Ask::kVersion) {
    std::string text = "kestrin ";
    text += kestrin::kVersion;
    text +=
        "\nCopyright 2026 The Kestrin developers\n"
        "MIT License: free to use, copy, change and pass on, with no warranty.\n";
    host.write_console(text);
    return 0;
  }
  return kestrin::run_program(host, kestrin::run_program_flow);
}
