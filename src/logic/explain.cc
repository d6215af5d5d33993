/*
 * Carries the program through a whole run on a host that only records, then writes a person a
 * report of what that run would do. explain() gives the flow a DryRunHost and keeps in a FlowTrace
 * the settings it reached and the step that failed. The Explanation then turns both into text, one
 * part per call, so it is made after the run has ended. Warnings are gathered apart and join the
 * text in ending(), which has to be the last part added. The report reaches the real console in a
 * single write, and the run's exit status becomes that of the dry run.
 */
#include "logic/explain.h"

#include <string>
#include <string_view>
#include <vector>

#include "host/dos/letters.h"
#include "host/dry_run_host.h"
#include "logic/explain_traps.h"
#include "logic/lookup_step.h"
#include "logic/program_flow.h"
#include "logic/text_services.h"
#include "runtime/channel_layer.h"
#include "runtime/cp437.h"
#include "runtime/program_end.h"

namespace kestrin {
namespace {

using host::CreateOutcome;
using host::DryRunFile;
using host::DryRunHost;
using host::FileRole;

// Each phrase has to complete "the run would stop while ...". A point without a case of its own is
// told as the writing of the log line, so a new step elsewhere in the run needs its own case.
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

// What the run printed, a line to a line, LF ended, each indented and drawn.
std::string indented(std::string_view console, bool utf8) {
  // "A\r\n\nB" becomes "  A\n\n  B\n": the CR goes, the empty line gets no blanks, and the unended
  // last line gets its LF.
  std::string out;
  std::size_t start = 0;
  while (start < console.size()) {
    std::size_t end = console.find('\n', start);
    if (end == std::string_view::npos) end = console.size();
    std::string_view line = console.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An empty line stays empty: no blanks at the end of a line.
    if (!line.empty()) out.append("  ").append(printable(line, utf8));
    out.append("\n");
    // Past an unended last line this is size() + 1, which ends the loop as well; after a final LF
    // it is size(), so no empty line is added.
    start = end + 1;
  }
  return out;
}

// The report under construction. The parts stand in the order of the calls, and the host, the dry
// run and the trace are held by reference, so they must outlive this object.
class Explanation {
 public:
  Explanation(host::Host& real, const DryRunHost& dry, const FlowTrace& trace)
      : real_(real), utf8_(real.utf8_console()), dry_(dry), trace_(trace) {}

  void line(std::string_view text) { out_.append(text).append("\n"); }
  // Kept out of out_ until ending(), so a warning lands after the parts on files, whenever it is
  // given before that call.
  void warn(std::string_view text) { warnings_.append("Warning: ").append(text).append("\n"); }

  void tail(const Text& tail) { line("Command tail: " + printable(tail, utf8_)); }

  // A file's part: its name, what it designates, and what the run does with it.
  void file(std::string_view title, const TrapFile& file) {
    // "A.DAT  " has its last other character at 4, so 5 characters are shown. For an empty or
    // all-blank name the search gives npos, and npos + 1 wraps to 0: nothing is shown, and
    // substr() stays in range.
    const Text& name = *file.name;
    // The blank that ends a name before another switch does not count.
    const std::size_t shown = name.find_last_not_of(' ') + 1;
    line(std::string(title) + ": " + printable(name.substr(0, shown), utf8_));
    const DryRunFile* seen = file.seen;
    // No record of this file from the dry run. The comparison with open_point tells why, and
    // relies on the values of FailurePoint rising in the order of the run's steps.
    if (seen == nullptr) {
      if (trace_.failed_at && *trace_.failed_at < file.open_point) {
        line("  not reached: the run stops before it opens this file");
      } else if (trace_.failed_at == file.open_point) {
        line("  the name fails before any file is opened");
      }
      return;
    }
    // A device named with a colon has no host file, length or offset to tell of, so device() says
    // all there is.
    if (seen->named_device) {
      device(*seen);
      return;
    }
    line("  DOS name " + printable(seen->canonical, utf8_));
    line("  " + host_file(*seen, file.open_point == FailurePoint::kOpenLogFile));
    // A negative length means that none is known; 0 is a real length and is reported as 0 whole
    // records. Only the message file is laid out in records by node.
    if (seen->length >= 0 && !seen->device && file.open_point == FailurePoint::kOpenMessageFile) {
      shape(*seen);
    }
    if (seen->lock_holder) {
      // The holder can be known to exist without a usable process number; a value of 0 or less
      // stands for that and is not printed.
      const long holder = *seen->lock_holder;
      line("  locked by " + (holder > 0 ? "process " + std::to_string(holder) : "another process") +
           " now: a run now would wait up to " + std::to_string(kLockTimeoutMs / 1000) +
           " s and end with 70 if it stays locked");
    }
    if (seen->locked) {
      line("  the run would lock it, waiting up to " + std::to_string(kLockTimeoutMs / 1000) +
           " seconds for another node");
    }
    if (!seen->takes_locks) {
      line("  its file system takes no locks: the run would write it unlocked, as DOS did,");
      line("  and cut nothing back at its end (that is done only under the lock)");
    }
    // Negative means no cut; 0 is a cut to an empty file and is told.
    if (seen->cut_to >= 0) {
      line("  first cut back to " + with_commas(seen->cut_to) +
           " characters: what follows its last whole line is what a power cut leaves");
    }
    // Takes the place of the append line below, since a write that does not fit leaves nothing
    // appended. The pair is the characters asked for, then those that fit.
    if (seen->short_write) {
      const auto [asked, taken] = *seen->short_write;
      line("  the file-size limit or its file system's free space lets in only " +
           std::to_string(taken) + " of the");
      line("  " + std::to_string(asked) + " characters at offset " +
           std::to_string(seen->write_position) +
           ": the run would put the file back as it was and stop");
    } else if (seen->write_position >= 0 && !seen->device) {
      // With a write position of 1000 and 80 characters in written, this says "append 80
      // characters at offset 1000". A device is left out, as an offset means nothing there.
      line("  and append " + std::to_string(seen->written.size()) + " characters at offset " +
           std::to_string(seen->write_position));
    }
  }

  void user_name() {
    if (!trace_.looked_up()) return;
    line("User name of node " + std::to_string(trace_.settings.node_number) + ": \"" +
         printable(trace_.settings.user_name, utf8_) + "\"");
  }

  void ending(int status) {
    // Adds the warnings without clearing them, so a second call would repeat them.
    out_ += warnings_;
    line("The run would print:");
    out_ += indented(dry_.console(), utf8_);
    if (status == 0) {
      line("Exit status 0: the line would be logged.");
    } else {
      // failed_at is set only by a RunTimeError that leaves the flow. A run that fails in another
      // way has no step to name and is told as failing at the start.
      const std::string_view words = trace_.failed_at ? step_words(*trace_.failed_at) : "starting";
      line("Exit status " + std::to_string(status) + ": the run would stop while " +
           std::string(words) + ".");
    }
    doubts(status);
  }

  [[nodiscard]] const std::string& text() const { return out_; }

 private:
  // What the host file of `seen` is to the run; `log`: the run opens it to
  // append to it.
  [[nodiscard]] std::string host_file(const DryRunFile& seen, bool log) const {
    // The order of the tests matters: what became of a create says more than the status and comes
    // first, then success, then a name without a file, then the errors from the particular to the
    // general. The caller indents the first line only, so a text of several lines carries the two
    // blanks of its later lines itself.
    const host::HostView& view = seen.view;
    const std::string file = view.host_path.empty()
                                 ? "the file"
                                 : "host file " + printable_host_name(view.host_path, utf8_);
    if (seen.create == CreateOutcome::kCreated)
      return file + " does not exist: the run would create it";
    if (seen.create == CreateOutcome::kLeadsNowhere) {
      return file +
             " is a symbolic link that leads nowhere:\n  the run finds no file there, "
             "and creates none through it";
    }
    if (seen.status.ok()) {
      if (seen.device) return file + " (a device)";
      return view.host_path.empty() ? file + " exists" : file;
    }
    // "SUB\ " and "C:": the name ends at a directory, with no file name after it.
    const std::string& name = seen.canonical;
    if (name.find_first_not_of(' ', name.find_last_of('\\') + 1) == std::string::npos) {
      return "no file: the name ends at a directory, with nothing or only blanks after it,\n"
             "  so there is no file to open or to create";
    }
    if (seen.create == CreateOutcome::kRefused) {
      // Both refusals carry the same create outcome; only the extended code tells a full file
      // system from a missing permission.
      if (seen.status.extended == host::dos::kNoDirectoryEntry) {
        return file +
               " does not exist, and its file system has no room for a new file\n"
               "  (no free inode): the run could not create it";
      }
      return file + " does not exist, and the run may not create it";
    }
    if (seen.status.error == host::dos::kPathNotFound) {
      return "no host file: a directory on the way, or the drive's folder, is missing";
    }
    if (seen.status.error == host::dos::kFileNotFound) return file + " does not exist";
    // Asked for the output file alone, because the words speak of writing; a refused message file
    // gets the general answer below.
    if (seen.status.error == host::dos::kAccessDenied && log) {
      return file + " may not be written\n  (its permissions, or it is append-only or immutable)";
    }
    return file + " cannot be opened";
  }

  // What the dry run could not find out and what the run's status then is,
  // as the last words: a line whose port or kind no system list tells, and a
  // device that the line goes to, which the dry run writes nothing to.
  void doubts(int status) {
    // Goes through all files whatever the status, since the doubt is about whether the device
    // could be opened at all.
    for (const DryRunFile& seen : dry_.files()) {
      if (!seen.named_device || seen.doubt == host::DeviceDoubt::kNone) continue;
      const int otherwise = static_cast<int>(error::kDeviceUnavailable);
      if (seen.doubt == host::DeviceDoubt::kPort) {
        line("It cannot tell whether a port answers on " + line_name(seen) + ":");
        line("  neither /sys nor /proc shows the line's port here, and a dry run never opens");
        line("  a serial line. If none answers, the run ends with " + std::to_string(otherwise) +
             ".");
      } else {
        line("It cannot tell whether " + line_name(seen) + " is a terminal at all:");
        line("  neither /sys nor /proc tells what its device number serves here, and a dry run");
        line("  never opens a device it cannot name. If it is none, the run ends with " +
             std::to_string(otherwise) + ".");
      }
    }
    // What follows qualifies the promise that the line would be logged, which is made for status 0
    // only.
    if (status != 0) return;
    const DryRunFile* log = trace_.looked_up() ? dry_.file(FileRole::kLog) : nullptr;
    if (log != nullptr && log->device && log->write_position >= 0 && !log->terminal) {
      line("It cannot know whether the device takes the line: a dry run writes nothing to a");
      line("  device. If it refuses the characters, the run ends with " +
           std::to_string(static_cast<int>(error::kDeviceIoError)) + ".");
    }
  }

  // The line of a device named with a colon, as a person would find it.
  [[nodiscard]] std::string line_name(const DryRunFile& seen) const {
    const std::string variable(host::serial_line_variable(*seen.named_device));
    // The same variable that chooses the line for the run, so the report names what the user set.
    // An empty value counts as unset and gives the DOS name.
    const std::optional<std::string_view> value = real_.environment_value(variable);
    if (value && !value->empty()) return variable + "=" + printable(*value, utf8_);
    return *seen.named_device == host::Device::kCom2 ? "COM2:" : "COM1:";
  }

  // The message file's size in records, and where the node's record stands.
  void shape(const DryRunFile& seen) {
    // Were kRecordLength 128, a file of 300 characters would hold 2 whole records and 44
    // characters over, and node 3's record would start at 384. That offset is told even where it
    // lies past the end of the file.
    const std::int64_t whole = seen.length / kRecordLength;
    const std::int64_t over = seen.length % kRecordLength;
    std::string text = "  " + with_commas(seen.length) + " characters: " + with_commas(whole) +
                       (whole == 1 ? " whole record" : " whole records") + " of " +
                       std::to_string(kRecordLength);
    if (over != 0) text += ", and " + std::to_string(over) + " over";
    line(text);
    // Before the settings are complete there is no node number to place a record for.
    if (!trace_.settings_done()) return;
    const std::int64_t node = trace_.settings.node_number;
    line("  node " + std::to_string(node) + "'s record starts at offset " +
         with_commas(node * kRecordLength) + "; the name is its first " +
         std::to_string(kUserNameLength) + " characters");
  }

  // A device named with a colon, as the host told of it.
  void device(const DryRunFile& seen) {
    const host::Device kind = *seen.named_device;
    if (seen.status.ok()) {
      line("  a device: the run would use it; the dry run reads and writes nothing on it,");
      line("  so what a read or a write meets there only the run can tell");
      return;
    }
    // Comes before the kinds are told apart: the options were refused, so the advice on a missing
    // line would mislead.
    if (seen.status.error == host::dos::kInvalidData) {
      line("  the line is there, but cannot take these options: a speed that it has no");
      line("  setting for, or a setting out of range");
      return;
    }
    if (kind == host::Device::kKeyboard) {
      line("  KYBD: is the controlling terminal, and this run has none (as under setsid,");
      line("  cron or a service)");
      return;
    }
    // Only the serial lines are left here; the variable is shown with its value because a mistyped
    // one is a likely cause.
    const std::string variable(host::serial_line_variable(kind));
    const std::optional<std::string_view> value = real_.environment_value(variable);
    std::string text = "  the line is not there, or is not a terminal";
    if (value) text += " (" + variable + "=" + printable_host_name(*value, utf8_) + ")";
    line(text);
  }

  host::Host& real_;
  // Asked of the real host, whose console gets the report, and used for all text drawn here.
  bool utf8_;
  const DryRunHost& dry_;
  const FlowTrace& trace_;
  std::string out_;
  std::string warnings_;
};

}  // namespace

int explain(host::Host& real, host::Inspector& inspector, std::size_t given_length) {
  // The scene and the Explanation point into dry and trace, so both are declared here and live
  // until the report is out.
  DryRunHost dry(real, inspector);
  FlowTrace trace;
  const int status = run_program(dry, [&dry, &trace](Runtime& runtime) {
    // The lookup opens the message file, the log entry the output file: the
    // step that opens a file tells which of the two it is.
    dry.tell_roles([&runtime] {
      // Reads the step at the time of the call, through a reference to a Runtime that lives only
      // as long as run_program() runs it. That is why the callback is taken away afterwards.
      switch (runtime.failure_point) {
        case FailurePoint::kOpenMessageFile:
          return FileRole::kMessageFile;
        case FailurePoint::kOpenLogFile:
          return FileRole::kLog;
        default:
          return FileRole::kOther;
      }
    });
    try {
      // The settings are filled in outside the Runtime, so those read before an error are still
      // there for the report.
      run_flow(runtime, trace.settings);
    } catch (const RunTimeError&) {
      // The step has to be copied now, as the Runtime is gone once run_program() returns. The
      // error then goes on to run_program(), which turns it into the status.
      trace.failed_at = runtime.failure_point;
      throw;
    }
  });
  // The run's runtime is gone: nothing opens any more.
  dry.tell_roles(nullptr);

  TrapScene scene;
  scene.tail = command_tail(dry);
  scene.given_length = given_length;
  scene.trace = &trace;
  scene.status = status;
  scene.drives = inspector.drives();
  scene.drive_variable_look_alikes = inspector.drive_variable_look_alikes();
  // Holds pointers to the name in the trace and to the dry run's record, which is null when the
  // run opened no file in this role.
  scene.message_file = {"/M", &trace.settings.message_file_name, FailurePoint::kOpenMessageFile,
                        dry.file(FileRole::kMessageFile)};
  scene.output_file = {"/O", &trace.settings.output_file_name, FailurePoint::kOpenLogFile,
                       dry.file(FileRole::kLog)};
  scene.utf8 = real.utf8_console();
  scene.tail_as_typed = inspector.tail_as_typed();

  Explanation says(real, dry, trace);
  says.tail(scene.tail);
  // A run that stopped before its settings were complete has neither node nor file names to tell;
  // its report goes from the tail straight to the warnings and the ending.
  if (trace.settings_done()) {
    says.line("Node: " + std::to_string(trace.settings.node_number));
    says.file("Message file", scene.message_file);
    says.user_name();
    says.file("Output file", scene.output_file);
  }
  for (const std::string& warning : trap_warnings(scene)) says.warn(warning);
  says.ending(status);
  real.write_console(says.text());
  return status;
}

}  // namespace kestrin
