#include "logic/explain.h"

#include <array>
#include <string>
#include <string_view>

#include "host/letters.h"
#include "logic/log_entry_step.h"
#include "logic/lookup_step.h"
#include "logic/settings_step.h"
#include "logic/text_services.h"
#include "runtime/cp437.h"
#include "runtime/dry_run_host.h"
#include "runtime/program_end.h"

namespace kestrin {
namespace {

using host::is_digit;

// How far the flow got, and where it stopped.
struct FlowTrace {
  Settings settings;
  bool settled = false;
  bool looked_up = false;
  std::optional<FailurePoint> failed_at;
};

std::string_view step_words(FailurePoint point) {
  switch (point) {
    case FailurePoint::kConvertNodeCharacter:
      return "reading the node number";
    case FailurePoint::kOpenMessageFile:
      return "opening the message file";
    case FailurePoint::kReadBlock:
      return "reading the node's record";
    case FailurePoint::kCloseMessageFile:
      return "closing the message file";
    case FailurePoint::kOpenLogFile:
      return "opening the output file";
    case FailurePoint::kCloseLogFile:
      return "closing the output file";
    case FailurePoint::kNone:
      return "starting";
    default:
      return "writing the log line";
  }
}

// Bytes from a file drawn so that none reaches the terminal as a control
// code: as a terminal channel draws them, but without UTF-8 every byte above
// 127 is a '?', since plain lines for a person are not taken to be CP437.
std::string drawn(std::string_view bytes, bool utf8) {
  std::string out;
  for (const char c : bytes) {
    const auto code = static_cast<unsigned char>(c);
    if (!utf8 && code > 0x7F) {
      out += '?';
    } else {
      draw_glyph(code, utf8, out);
    }
  }
  return out;
}

// What the run printed, a line to a line, LF ended, each indented and drawn.
std::string indented(std::string_view console, bool utf8) {
  std::string out;
  std::size_t start = 0;
  while (start < console.size()) {
    std::size_t end = console.find('\n', start);
    if (end == std::string_view::npos) end = console.size();
    std::string_view line = console.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.append("  ").append(drawn(line, utf8)).append("\n");
    start = end + 1;
  }
  return out;
}

class Explanation {
 public:
  Explanation(host::Host& real, const DryRunHost& dry, const FlowTrace& trace)
      : utf8_(real.utf8_console()), dry_(dry), trace_(trace) {}

  void line(std::string_view text) { out_.append(text).append("\n"); }
  void warn(std::string_view text) { warnings_.append("Warning: ").append(text).append("\n"); }

  void tail(const Text& tail, std::size_t given_length) {
    line("Command tail: " + drawn(tail, utf8_));
    if (given_length > kMaxTailLength) {
      warn("the arguments make " + std::to_string(given_length) +
           " characters; the tail is cut at " + std::to_string(kMaxTailLength) + ",\n  after \"" +
           drawn(tail.substr(tail.size() > 20 ? tail.size() - 20 : 0), utf8_) + "\".");
    }
    switch_traps(tail);
  }

  // A file's part: its name, what it designates, and what the run does with it.
  // `point` is the failure point of the file's open.
  void file(std::string_view title, const Text& name, host::Access access, FailurePoint point) {
    // The blank that ends a name before another switch does not count.
    const std::size_t shown = name.find_last_not_of(' ') + 1;
    line(std::string(title) + ": " + drawn(name.substr(0, shown), utf8_));
    const DryRunFile* seen = nullptr;
    for (const DryRunFile& f : dry_.files()) {
      if (f.access == access) seen = &f;
    }
    if (seen == nullptr) {
      if (trace_.failed_at && *trace_.failed_at < point) {
        line("  not reached: the run stops before it opens this file");
      } else if (trace_.failed_at == point) {
        line("  the name fails before any file is opened");
      }
      drive_without_separator(name);
      return;
    }
    if (seen->canonical.empty()) {
      line("  a device: the run would use it; the dry run reads and writes nothing on it");
      return;
    }
    line("  DOS name " + drawn(seen->canonical, utf8_));
    line("  " + host_file(*seen, access));
    if (seen->locked) {
      line("  the run would lock it, waiting up to 10 seconds for another node");
    }
    if (seen->write_position >= 0 && !seen->device) {
      line("  and append " + std::to_string(seen->written.size()) + " characters at offset " +
           std::to_string(seen->write_position));
    }
    if (seen->created || !seen->status.ok()) look_alikes(seen->canonical, seen->view);
    drive_without_separator(name);
  }

  void user_name() {
    if (!trace_.looked_up) return;
    line("User name of node " + std::to_string(trace_.settings.node_number) + ": \"" +
         drawn(trace_.settings.user_name, utf8_) + "\"");
  }

  void ending(int status) {
    out_ += warnings_;
    line("The run would print:");
    out_ += indented(dry_.console(), utf8_);
    if (status == 0) {
      line("Exit status 0: the line would be logged.");
    } else {
      const std::string_view words = trace_.failed_at ? step_words(*trace_.failed_at) : "starting";
      line("Exit status " + std::to_string(status) + ": the run would stop while " +
           std::string(words) + ".");
    }
  }

  [[nodiscard]] const std::string& text() const { return out_; }

 private:
  // What the host file of `seen` is to the run that opened it with `access`.
  [[nodiscard]] std::string host_file(const DryRunFile& seen, host::Access access) const {
    const host::HostView& view = seen.view;
    const std::string file =
        view.host_path.empty() ? "the file" : "host file " + drawn(view.host_path, utf8_);
    if (seen.created) return file + " does not exist: the run would create it";
    if (seen.status.ok()) {
      if (seen.device) return file + " (a device)";
      return view.host_path.empty() ? file + " exists" : file;
    }
    if (seen.status.error == host::dos::kPathNotFound) {
      return "no host file: a directory on the way, or the drive's folder, is missing";
    }
    if (seen.create_refused) return file + " does not exist, and the run may not create it";
    if (seen.status.error == host::dos::kFileNotFound) return file + " does not exist";
    if (seen.status.error == host::dos::kAccessDenied && access != host::Access::kRead) {
      return file + " may not be written";
    }
    return file + " cannot be opened";
  }

  // The traps of the switches: the node's one character, and a switch that
  // stands inside another switch's file name.
  void switch_traps(const Text& tail) {
    const std::int16_t node = search(tail, "/N");
    if (node > 0) {
      const auto at = static_cast<std::size_t>(node + 1);  // the character after /N
      const char first = at < tail.size() ? tail[at] : '\0';
      if (is_digit(first) && at + 1 < tail.size() && is_digit(tail[at + 1])) {
        warn(tail.substr(at - 2, 4) + " is node " + std::string(1, first) +
             ": only the one character after /N counts.");
      } else if (!is_digit(first) && first != '%') {
        warn("no digit after /N: that is node 0, the sysop's record.");
      }
    }
    // The file names are known once the settings step has settled them.
    if (!trace_.settled) return;
    constexpr std::array<std::string_view, 3> kSwitches{"/N", "/M", "/O"};
    for (const std::string_view outer : {std::string_view("/M"), std::string_view("/O")}) {
      const std::int16_t start = search(tail, Text(outer));
      if (start <= 0) continue;
      const Text& name =
          outer == "/M" ? trace_.settings.message_file_name : trace_.settings.output_file_name;
      const auto from = static_cast<std::size_t>(start + 1);
      const std::size_t to = from + name.size();
      for (const std::string_view inner : kSwitches) {
        const std::int16_t found = search(tail, Text(inner));
        const auto position = static_cast<std::size_t>(found - 1);
        if (found > 0 && inner != outer && position >= from && position < to) {
          warn(std::string(inner) + " inside the file name " + drawn(name, utf8_) +
               " is read as a switch too:\n  write \\ in paths, and a blank after a name.");
        }
      }
    }
  }

  // "C:BBSNODES.DAT": what a shell leaves of C:\BBS\NODES.DAT unquoted.
  void drive_without_separator(const Text& name) {
    if (name.size() > 2 && name[1] == ':' && name.find_first_of("\\/") == Text::npos) {
      warn(drawn(name, utf8_) +
           " names a drive but no directory: if you typed\n"
           "  backslashes, the shell took them. Put the switch in single quotes,\n"
           "  as in '/MC:\\BBS\\NODES.DAT'.");
    }
  }

  // Host entries beside a missing file that no DOS name reaches, whose name
  // begins as the one given does.
  void look_alikes(const std::string& canonical, const host::HostView& view) {
    std::string base = canonical.substr(canonical.find_last_of("\\/") + 1);
    base = base.substr(0, base.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    if (base.empty()) return;
    for (const std::string& entry : view.unreachable_entries) {
      std::string upper = entry.substr(entry.find_first_not_of('.') == std::string::npos
                                           ? entry.size()
                                           : entry.find_first_not_of('.'));
      for (char& c : upper) c = host::raise_letter(c);
      if (upper.compare(0, base.size(), base) == 0) {
        warn("the host file " + drawn(entry, utf8_) +
             " beside it has no 8.3 form, so no DOS name reaches it;\n"
             "  rename it to an 8.3 name if it is the one meant.");
      }
    }
  }

  bool utf8_;
  const DryRunHost& dry_;
  const FlowTrace& trace_;
  std::string out_;
  std::string warnings_;
};

}  // namespace

int explain(host::Host& real, std::size_t given_length) {
  DryRunHost dry(real);
  FlowTrace trace;
  const int status = run_program(dry, [&trace](Runtime& runtime) {
    try {
      settings_step(runtime, trace.settings);
      trace.settled = true;
      lookup_step(runtime, trace.settings);
      trace.looked_up = true;
      log_entry_step(runtime, trace.settings);
    } catch (const RunTimeError&) {
      trace.failed_at = runtime.failure_point;
      throw;
    }
  });

  Explanation says(real, dry, trace);
  says.tail(command_tail(dry), given_length);
  if (trace.settled) {
    says.line("Node: " + std::to_string(trace.settings.node_number));
    says.file("Message file", trace.settings.message_file_name, host::Access::kRead,
              FailurePoint::kOpenMessageFile);
    says.user_name();
    says.file("Output file", trace.settings.output_file_name, host::Access::kReadWrite,
              FailurePoint::kOpenLogFile);
  }
  says.ending(status);
  real.write_console(says.text());
  return status;
}

}  // namespace kestrin
