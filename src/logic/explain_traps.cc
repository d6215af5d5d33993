/*
 * Finds the well-known set-up mistakes in a dry run and words a warning for each place where one
 * stands. The mistakes are rows of one constant table, each pairing a yes-or-no test with a
 * function that builds the text. trap_warnings walks the table from top to bottom, runs the tests
 * that a row's scope asks for, and calls the text function after its test has held. Rows share
 * nothing but the scene, which they read and do not change: the tail, the trace of the run, the
 * two files and the drives. The helpers before the table answer questions that several rows ask,
 * and those after it turn raw bytes and numbers into text for the console.
 */
#include "logic/explain_traps.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "host/dos/letters.h"
#include "logic/lookup_step.h"
#include "logic/text_services.h"
#include "runtime/cp437.h"

namespace kestrin {
namespace {

using host::CreateOutcome;
using host::DryRunFile;
using host::is_digit;
using host::kDriveVariable;
using host::raise_letter;

using Warnings = std::vector<std::string>;

// Which names a row looks at.
enum class Scope : std::uint8_t {
  kCommandLine,  // the tail and the environment, once
  kEachFile,     // the message file's name, then the output file's
  kMessageFile,  // the message file as the run would read it
};

// Both functions are plain pointers, so a row's lambdas can capture nothing and a message cannot
// be handed what its test found: it works it out again from the same scene. Many messages
// dereference an optional or a pointer without a check, on the strength of their own test. A
// change to a test must therefore keep what its message relies on.
struct Trap {
  std::string_view mistake;  // for the reader of this table
  Scope scope;
  // Rows of scope kCommandLine are given the message file too, and leave that parameter unnamed.
  bool (*test)(const TrapScene& scene, const TrapFile& file);
  // One warning for each place where the mistake stands.
  Warnings (*message)(const TrapScene& scene, const TrapFile& file);
};

// --- What the rows share -----------------------------------------------------

// The position of the character after the first /N in the tail, or nothing.
std::optional<std::size_t> node_digit_at(const Text& tail) {
  // search counts from 1 and gives 0 for no match, so its result is already the index of the N,
  // and one more is the character after it. In "/N3" it gives 1, and index 2 holds the 3. The
  // index may equal the tail's size, when /N ends the tail; callers must allow for that.
  const std::int16_t node = search(tail, "/N");
  if (node <= 0) return std::nullopt;
  return static_cast<std::size_t>(node + 1);
}

// Reading past the end gives a zero byte, which is neither a digit nor a blank, so rows can look
// one or two characters beyond /N without checking the length first.
char char_at(const Text& text, std::size_t at) { return at < text.size() ? text[at] : '\0'; }

// The blank-separated word of the tail that starts at `at`.
Text word_at(const Text& tail, std::size_t at) {
  // If `at` is itself on a blank, the word is empty; the row on a blank after /M or /O relies on
  // that to notice a second blank.
  const std::size_t end = tail.find(' ', at);
  return tail.substr(at, end == Text::npos ? Text::npos : end - at);
}

// The words of the tail, each with its position.
std::vector<std::pair<std::size_t, Text>> words(const Text& tail) {
  std::vector<std::pair<std::size_t, Text>> found;
  std::size_t at = 0;
  while (at < tail.size()) {
    // Skipping blanks here means word_at starts on another character and returns at least one, so
    // `at` moves forward on every turn and the loop ends.
    if (tail[at] == ' ') {
      ++at;
      continue;
    }
    Text word = word_at(tail, at);
    const std::size_t next = at + word.size();
    found.emplace_back(at, std::move(word));
    at = next;
  }
  return found;
}

// A batch file's %1 or %NAME% in `word`: its text, or empty.
Text batch_parameter(const Text& word) {
  const std::size_t percent = word.find('%');
  if (percent == Text::npos) return {};
  // A digit right after the percent sign settles it before a closing one is looked for: "/N%1"
  // gives "%1". The named form keeps both signs, so "/N%NODE%" gives "%NODE%", and the last
  // character tells callers which form they hold.
  if (is_digit(char_at(word, percent + 1))) return word.substr(percent, 2);
  const std::size_t close = word.find('%', percent + 1);
  // A lone percent sign, as in "50%", and an empty pair "%%" are no parameters.
  if (close == Text::npos || close == percent + 1) return {};
  return word.substr(percent, close - percent + 1);
}

// A word that starts like a switch of another world: -N, -M or -O.
bool unix_switch(const Text& word) {
  return word.size() >= 2 && word[0] == '-' && (word[1] == 'N' || word[1] == 'M' || word[1] == 'O');
}

// True when the run failed and did so while opening this very file. A failure at the other file
// does not count, so rows that use this say nothing about a file that did not stop the run.
bool ran_into(const TrapScene& scene, const TrapFile& file) {
  return scene.status != 0 && scene.trace->failed_at == file.open_point;
}

// The drive letter that the file's name resolves on: the one it names, or
// the current drive that its DOS name shows.
std::optional<char> drive_of(const TrapFile& file) {
  const Text& name = *file.name;
  // The letter is raised to a capital because drive_named compares it exactly: "c:nodes.dat"
  // resolves on C. Without a letter in the name, the host's canonical name is asked, if the file
  // was seen at all.
  if (name.size() >= 2 && name[1] == ':') return raise_letter(name[0]);
  if (file.seen != nullptr && file.seen->canonical.size() >= 2 && file.seen->canonical[1] == ':') {
    return file.seen->canonical[0];
  }
  return std::nullopt;
}

// Null when no drive has that letter. The pointer leads into scene.drives, so it holds as long as
// the scene does.
const host::DriveFolder* drive_named(const TrapScene& scene, char letter) {
  const auto it = std::find_if(scene.drives.begin(), scene.drives.end(),
                               [letter](const host::DriveFolder& d) { return d.letter == letter; });
  return it == scene.drives.end() ? nullptr : &*it;
}

// Gives text such as "C: = /srv/bbs, D: = /srv/files", in the scene's own order.
std::string drive_list(const TrapScene& scene) {
  std::string list;
  for (const host::DriveFolder& drive : scene.drives) {
    if (!list.empty()) list += ", ";
    list += std::string(1, drive.letter) + ": = " + printable_host_name(drive.folder, scene.utf8);
  }
  return list;
}

// The message file as the run reads it: known only when it opened as a disk file.
bool readable_message_file(const TrapScene& scene, const TrapFile& file) {
  // A device has no records to judge, and a negative length means there is none to measure. The
  // settings must be done as well, because the rows go on to count records from the node number.
  return file.seen != nullptr && !file.seen->device && file.seen->length >= 0 &&
         scene.trace->settings_done();
}

// Records are numbered from 0 and the run reads from the start up to the node's own, so node 3
// needs 4 records. The count is widened to 64 bits before callers multiply it by the record
// length.
std::int64_t records_needed(const TrapScene& scene) {
  return static_cast<std::int64_t>(scene.trace->settings.node_number) + 1;
}

// The records of the head (the last one perhaps cut short) that hold a CR
// or LF among their name's characters.
std::vector<std::size_t> records_with_line_ends(const DryRunFile& seen) {
  std::vector<std::size_t> found;
  const std::string_view head = seen.head;
  for (std::size_t at = 0; at < head.size(); at += kRecordLength) {
    // The search covers the name's characters alone; a line end further on in a record is not
    // counted. substr clips at the end of the head, so a short last record needs no case of its
    // own.
    if (head.substr(at, kUserNameLength).find_first_of("\r\n") != std::string_view::npos) {
      found.push_back(at / kRecordLength);
    }
  }
  return found;
}

// Text lines, not records: line ends in the name of several records, or of
// the only one there is.
bool looks_like_lines(const DryRunFile& seen) {
  // Rounds up, so a last record that is cut short counts as one, just as records_with_line_ends
  // visits it.
  const std::size_t records = (seen.head.size() + kRecordLength - 1) / kRecordLength;
  // With five records, two must hold a line end, so one stray CR in a proper file raises no alarm;
  // with a single record, one is enough. An empty file has to be ruled out first, since zero found
  // would meet a minimum of zero.
  return records > 0 && records_with_line_ends(seen).size() >= std::min<std::size_t>(2, records);
}

// Where the first 0x1A stands among the characters the run reads, or npos.
std::size_t end_mark_read(const TrapScene& scene, const DryRunFile& seen) {
  // The window ends with the node's own record. A 0x1A after it is not reported, because this run
  // stops reading before it gets there.
  const auto read = static_cast<std::size_t>(records_needed(scene) * kRecordLength);
  return std::string_view(seen.head).substr(0, read).find(kEndOfFile);
}

// The permission bits as ls shows them: "rw-r--r--", with s, S, t and T.
std::string mode_letters(unsigned mode) {
  std::string out = "rwxrwxrwx";
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Bit 0400 is the owner's r, and each shift to the right moves one letter on, down to 0001,
    // the others' x, at index 8.
    if ((mode & (0400U >> i)) == 0) out[i] = '-';
  }
  const auto special = [&out](std::size_t at, bool set, char shown) {
    // The special bits share the place of an x, so the letter's case tells whether the x is there
    // too: 02755 gives "rwxr-sr-x", while 02644 gives "rw-r-Sr--".
    if (set) out[at] = out[at] == 'x' ? shown : static_cast<char>(shown - 'a' + 'A');
  };
  special(2, (mode & 04000U) != 0, 's');
  special(5, (mode & 02000U) != 0, 's');
  special(8, (mode & 01000U) != 0, 't');
  return out;
}

// Four digits, the first for setuid, setgid and sticky, with leading zeros kept: 0644 gives "0644"
// and 02775 gives "2775".
std::string octal(unsigned mode) {
  std::string out;
  for (int shift = 9; shift >= 0; shift -= 3) {
    out += static_cast<char>('0' + ((mode >> static_cast<unsigned>(shift)) & 7U));
  }
  return out;
}

// The log (or its folder) that the run may not write, as the host told of it.
const host::WriteBarrier* log_barrier(const TrapScene& scene, const TrapFile& file) {
  // Answers for the log alone; for the message file it is null, so the row that uses it can run
  // over both files.
  if (file.open_point != FailurePoint::kOpenLogFile || file.seen == nullptr) return nullptr;
  if (!ran_into(scene, file) || file.seen->status.error != host::dos::kAccessDenied) return nullptr;
  // Points into the host's answer held by the scene, so the caller must not keep it longer than
  // that.
  return file.seen->view.write_barrier ? &*file.seen->view.write_barrier : nullptr;
}

// What stops this user writing the entry of `barrier`, and what mends it:
// the set-up that lets every node's user write one log is one group, a
// setgid folder of that group, and umask 002 in each node's login script.
std::string barrier_words(const host::WriteBarrier& barrier, bool utf8) {
  using Judged = host::WriteBarrier::Judged;
  const std::string path = printable_host_name(barrier.path, utf8);
  const std::string group = printable_host_name(barrier.group, utf8);
  std::string text =
      "this user, " + printable_host_name(barrier.user, utf8) +
      (barrier.folder ? ", may not create the log in the folder " : ", may not write the log ") +
      path + ":\n  its owner is " + printable_host_name(barrier.owner, utf8) + ", its group " +
      group + ", its mode " + mode_letters(barrier.mode) + " (" + octal(barrier.mode) +
      "),\n  and this user is ";
  // POSIX judges a user by one class only: as owner if he is the owner, else by the group, else as
  // one of the others. So a single write bit decides, and an owner without 0200 is refused even
  // when the group's bit is set.
  const unsigned bit = barrier.judged == Judged::kAsOwner   ? 0200U
                       : barrier.judged == Judged::kAsGroup ? 0020U
                                                            : 0002U;
  text += barrier.judged == Judged::kAsOwner   ? "its owner"
          : barrier.judged == Judged::kAsGroup ? "in its group"
                                               : "neither its owner nor in its group";
  // The mode grants the write and yet it was refused, as with 0664 judged by the group. More
  // permission bits cannot help then, so the text turns to file attributes and read-only mounts
  // and leaves out chmod.
  if ((barrier.mode & bit) != 0) {
    return text +
           ", whom the mode lets write it: so it is\n  append-only or immutable (lsattr -d " +
           path +
           " shows it; chattr -a -i as\n  root takes it off), or its file system is "
           "mounted read-only.";
  }
  // An owner can change the mode without root, so one command does it and groups need no mention.
  if (barrier.judged == Judged::kAsOwner) {
    return text + ", whom the mode keeps from writing it.\n  Type chmod u+w " + path + ".";
  }
  // A folder gets the setgid bit along with the write bit, so that a log made in it belongs to the
  // folder's group, whichever node's user creates it. A log that already exists needs just the
  // write bit.
  const std::string group_may = barrier.folder
                                    ? "chmod g+ws " + path + " (the log is then made in the group)"
                                    : "chmod g+w " + path;
  // Mending the mode once does not cover logs made afterwards: their own mode comes from the umask
  // of the user who makes them, and their group from the folder.
  const std::string later =
      barrier.folder ? ".\n  umask 002 in every node's login script makes the log group-writable."
                     : ".\n  For logs made later: umask 002 in every node's login script, and the\n"
                       "  log's folder setgid in the group (chmod g+s).";
  if (barrier.judged == Judged::kAsGroup) {
    return text + ", which may not write it.\n  As its owner or root: " + group_may + later;
  }
  text += ".\n  As root: usermod -a -G " + group + " " + printable_host_name(barrier.user, utf8) +
          " (from the user's next login on)";
  // Joining the group is enough if the group may write already, as with 0664. With 0644 a new
  // member would still be refused, so the chmod is added.
  if ((barrier.mode & 0020U) != 0) return text + ".";
  return text + ",\n  and as its owner or root: " + group_may + later;
}

// Whether the user name is only blanks and zero bytes; and which of them.
struct EmptyName {
  bool blanks = false;
  bool zeros = false;
};
// Nothing as soon as another character turns up; otherwise a value, whose two flags say what was
// met. A name of no characters at all also yields a value, with both flags false, and the row's
// message then speaks of blanks. Callers must test for the value and not for the flags.
std::optional<EmptyName> empty_name(const Text& name) {
  EmptyName found;
  for (const char c : name) {
    if (c == ' ') {
      found.blanks = true;
    } else if (c == '\0') {
      found.zeros = true;
    } else {
      return std::nullopt;
    }
  }
  return found;
}

// --- The table ---------------------------------------------------------------

constexpr std::array kTraps{
    Trap{"a tail longer than DOS could pass", Scope::kCommandLine,
         [](const TrapScene& s, const TrapFile&) { return s.given_length > host::kMaxCommandTail; },
         [](const TrapScene& s, const TrapFile&) -> Warnings {
           // Quotes the last 20 characters that were kept, or the whole tail if it is shorter, so
           // the reader can see which name was cut.
           const Text& tail = s.tail;
           return {"the arguments make " + std::to_string(s.given_length) +
                   " characters; the tail is cut at " + std::to_string(host::kMaxCommandTail) +
                   ",\n  after \"" +
                   printable(tail.substr(tail.size() > 20 ? tail.size() - 20 : 0), s.utf8) +
                   "\": use shorter names, or a drive variable for a long folder."};
         }},
    Trap{"more digits after the node's digit", Scope::kCommandLine,
         [](const TrapScene& s, const TrapFile&) {
           // Holds for "/N12", where two digits follow the switch. The rows on /N divide the cases
           // by the characters after it, so one /N gets at most one of their warnings.
           const auto at = node_digit_at(s.tail);
           return at && is_digit(char_at(s.tail, *at)) && is_digit(char_at(s.tail, *at + 1));
         },
         [](const TrapScene& s, const TrapFile&) -> Warnings {
           const std::size_t at = *node_digit_at(s.tail);
           // Two back from the digit is the slash, so the four characters are the switch and both
           // digits: for "/N12" the text says "/N12 is node 1".
           return {s.tail.substr(at - 2, 4) + " is node " + std::string(1, s.tail[at]) +
                   ": only the one character after /N counts;\n  the nodes are 0 to 9, as in /N" +
                   std::string(1, s.tail[at]) + "."};
         }},
    Trap{"a blank between /N and its digit", Scope::kCommandLine,
         [](const TrapScene& s, const TrapFile&) {
           const auto at = node_digit_at(s.tail);
           // "/N 3" belongs here, since the digit meant is in plain sight and can be quoted back.
           // A blank followed by something else goes to the next row.
           return at && char_at(s.tail, *at) == ' ' && is_digit(char_at(s.tail, *at + 1));
         },
         [](const TrapScene& s, const TrapFile&) -> Warnings {
           const std::size_t at = *node_digit_at(s.tail);
           return {"no digit after /N: /N " + std::string(1, s.tail[at + 1]) +
                   " is node 0, the sysop's record; the digit\n  must follow /N with no blank: "
                   "type /N" +
                   std::string(1, s.tail[at + 1]) + "."};
         }},
    Trap{"/N followed by nothing, as an empty shell variable leaves it", Scope::kCommandLine,
         [](const TrapScene& s, const TrapFile&) {
           const auto at = node_digit_at(s.tail);
           // Covers "/N" at the very end and "/N /MNODES.DAT", where the blank is followed by no
           // digit. The size is tested first because the index may lie just past the tail.
           return at && (*at >= s.tail.size() ||
                         (s.tail[*at] == ' ' && !is_digit(char_at(s.tail, *at + 1))));
         },
         [](const TrapScene& s, const TrapFile&) -> Warnings {
           // The advice depends on the shell: a tail that came as typed is answered in batch
           // notation, any other in POSIX notation.
           if (s.tail_as_typed) {
             return {
                 "no digit after /N: that is node 0, the sysop's record. If a batch\n"
                 "  parameter or variable stood after /N (/N%1, /N%NODE%), it was empty:\n"
                 "  give it, or type the digit right after /N, as in /N3."};
           }
           return {
               "no digit after /N: that is node 0, the sysop's record. If a shell\n"
               "  variable stood after /N (/N$NODE), it was empty: set it, or type the\n"
               "  digit right after /N, as in /N3."};
         }},
    Trap{"/N followed by another character", Scope::kCommandLine,
         [](const TrapScene& s, const TrapFile&) {
           const auto at = node_digit_at(s.tail);
           if (!at || *at >= s.tail.size()) return false;
           const char c = s.tail[*at];
           // A percent sign is left to the row on batch parameters, and a blank to the two rows
           // before this one, so that the same slip is not told twice.
           return !is_digit(c) && c != '%' && c != ' ';
         },
         [](const TrapScene& s, const TrapFile&) -> Warnings {
           const std::size_t at = *node_digit_at(s.tail);
           return {"no digit after /N: /N" + printable(s.tail.substr(at, 1), s.utf8) +
                   " is node 0, the sysop's record: type the node's\n  digit right after /N, "
                   "as in /N3."};
         }},
    Trap{"a switch written the Unix way (-N3)", Scope::kCommandLine,
         [](const TrapScene& s, const TrapFile&) {
           const auto all = words(s.tail);
           return std::any_of(all.begin(), all.end(),
                              [](const auto& w) { return unix_switch(w.second); });
         },
         [](const TrapScene& s, const TrapFile&) -> Warnings {
           Warnings out;
           for (const auto& [at, word] : words(s.tail)) {
             if (!unix_switch(word)) continue;
             std::string text =
                 printable(word, s.utf8) +
                 " is no switch: switches begin with /, so the run\n  passes over it";
             // The node number is quoted for -N alone, and not before the settings are done, as
             // until then the run has settled on none.
             if (word[1] == 'N' && s.trace->settings_done()) {
               text += " (this run is node " + std::to_string(s.trace->settings.node_number) + ")";
             }
             // Drops the hyphen and puts a slash in its place, so "-N3" becomes "/N3" in the
             // advice.
             out.push_back(text + ": type /" + printable(word.substr(1), s.utf8) + ".");
           }
           return out;
         }},
    Trap{"a batch file's %1 or %NODE% in a POSIX shell", Scope::kCommandLine,
         [](const TrapScene& s, const TrapFile&) {
           const auto all = words(s.tail);
           return std::any_of(all.begin(), all.end(),
                              [](const auto& w) { return !batch_parameter(w.second).empty(); });
         },
         [](const TrapScene& s, const TrapFile&) -> Warnings {
           Warnings out;
           for (const auto& [at, word] : words(s.tail)) {
             const Text parameter = batch_parameter(word);
             if (parameter.empty()) continue;
             // %1 becomes $1, %NODE% $NODE.
             Text shell(1, '$');
             // Copies the parameter without its percent signs: one character for %1, which gives
             // "$1", and the length less two for %NODE%, which gives "$NODE".
             shell.append(parameter, 1, parameter.back() == '%' ? parameter.size() - 2 : 1);
             Text example = word;
             // Puts the shell form where the parameter stood and keeps the rest of the word, so
             // "/N%NODE%" is shown as "/N$NODE".
             example.replace(example.find(parameter), parameter.size(), shell);
             if (s.tail_as_typed) {
               // cmd replaces %1 in a batch file only, and %NAME% when NAME is set.
               out.push_back(
                   printable(parameter, s.utf8) +
                   (parameter.back() == '%'
                        ? " reached the program as it stands: at the prompt cmd leaves\n  a "
                          "variable that is not set as typed (set " +
                              printable(parameter.substr(1, parameter.size() - 2), s.utf8) +
                              "=... first)."
                        : " reached the program as it stands: cmd replaces it only\n  in a "
                          "batch file; at the prompt type the value itself."));
               continue;
             }
             out.push_back(
                 printable(parameter, s.utf8) +
                 " is a batch file's parameter, which a POSIX shell passes as it\n  stands: "
                 "in a shell script use " +
                 printable(shell, s.utf8) + ", as in " + printable(example, s.utf8) + ".");
           }
           return out;
         }},
    Trap{"a variable that looks like a drive variable but is none", Scope::kCommandLine,
         [](const TrapScene& s, const TrapFile&) { return !s.drive_variable_look_alikes.empty(); },
         [](const TrapScene& s, const TrapFile&) -> Warnings {
           Warnings out;
           for (const std::string& name : s.drive_variable_look_alikes) {
             out.push_back(
                 "the variable " + printable_host_name(name, s.utf8) +
                 " names no drive:\n  only KESTRIN_DRIVE_ and one capital letter does, as in "
                 "KESTRIN_DRIVE_C=/srv/bbs.");
           }
           return out;
         }},
    Trap{"a switch inside a file name", Scope::kEachFile,
         [](const TrapScene& s, const TrapFile& f) {
           // A wide test: it holds whenever the file's switch stands in the tail. The message does
           // the real search and may come back empty, which adds no warning.
           return s.trace->settings_done() && search(s.tail, Text(f.switch_text)) > 0;
         },
         [](const TrapScene& s, const TrapFile& f) -> Warnings {
           // A name runs from after its switch; a switch found inside it is
           // read as a switch too.
           const auto from = static_cast<std::size_t>(search(s.tail, Text(f.switch_text)) + 1);
           // The name fills the positions from `from` up to, but not including, `to`.
           const std::size_t to = from + f.name->size();
           Warnings out;
           for (const std::string_view inner : {"/N", "/M", "/O"}) {
             const std::int16_t found = search(s.tail, Text(inner));
             const auto position = static_cast<std::size_t>(found - 1);
             // In "/MA/NODES.DAT" the name starts at 2 and /N is found at 3, inside it. In "/N3
             // /MA/NODES.DAT" the first /N is at 0, before the name, so there is no warning:
             // search gives the first place, and that is the one read as the switch. `found` must
             // be tested first, because for an absent switch `position` has wrapped to a huge
             // number.
             if (found > 0 && inner != f.switch_text && position >= from && position < to) {
               out.push_back(
                   std::string(inner) + " inside the file name " + printable(*f.name, s.utf8) +
                   " is read as a switch too:\n  write \\ in paths, and a blank after a name.");
             }
           }
           return out;
         }},
    Trap{"a blank right after /M or /O", Scope::kEachFile,
         [](const TrapScene& s, const TrapFile& f) {
           return s.trace->settings_done() && !f.name->empty() && f.name->front() == ' ';
         },
         [](const TrapScene& s, const TrapFile& f) -> Warnings {
           // Steps over the switch and the blank after it, to where the name meant should start.
           // If nothing stands there, or a second blank does, `next` is empty and the advice shows
           // NAME instead.
           const auto after = static_cast<std::size_t>(search(s.tail, Text(f.switch_text)) + 2);
           const Text next = after < s.tail.size() ? word_at(s.tail, after) : Text();
           return {std::string(f.switch_text) +
                   " names no file: the name starts after the switch, with no blank:\n  type " +
                   std::string(f.switch_text) + (next.empty() ? "NAME" : printable(next, s.utf8)) +
                   "."};
         }},
    Trap{"double quotes that stayed in a name", Scope::kEachFile,
         [](const TrapScene& s, const TrapFile& f) {
           return s.trace->settings_done() && f.name->find('"') != Text::npos;
         },
         [](const TrapScene& s, const TrapFile& f) -> Warnings {
           Text bare = *f.name;
           // A name can carry the blank that ends it, which would otherwise show up inside the
           // command the user is told to type.
           bare.erase(std::remove(bare.begin(), bare.end(), '"'), bare.end());
           while (!bare.empty() && bare.back() == ' ') bare.pop_back();
           if (s.tail_as_typed) {
             // cmd passes the line as typed, and the program, as on DOS,
             // takes no quote away.
             return {"the name " + printable(*f.name, s.utf8) +
                     " holds its double quotes: the command\n  line reaches the program as "
                     "typed, quotes and all. Type " +
                     std::string(f.switch_text) + printable(bare, s.utf8) + " with no quotes."};
           }
           return {"the name " + printable(*f.name, s.utf8) +
                   " holds its double quotes: a POSIX\n  shell keeps quotes that stand inside "
                   "other quotes. Type '" +
                   std::string(f.switch_text) + printable(bare, s.utf8) + "'."};
         }},
    Trap{"a drive with no directory: the shell took the backslashes", Scope::kEachFile,
         [](const TrapScene& s, const TrapFile& f) {
           // "C:" alone, or with the blank that ends it, is the drive's current
           // directory.
           // cmd leaves backslashes alone: there C:NAME is a name in C:'s
           // current directory, as typed.
           const Text& name = *f.name;
           return !s.tail_as_typed && s.trace->settings_done() &&
                  name.find_last_not_of(' ') + 1 > 2 && name[1] == ':' &&
                  name.find_first_of("\\/") == Text::npos;
         },
         [](const TrapScene& s, const TrapFile& f) -> Warnings {
           return {printable(*f.name, s.utf8) +
                   " names a drive but no directory: if you typed\n"
                   "  backslashes, the shell took them. Put the switch in single quotes,\n"
                   "  as in '/MC:\\BBS\\NODES.DAT'."};
         }},
    Trap{"a drive that does not exist", Scope::kEachFile,
         [](const TrapScene& s, const TrapFile& f) {
           const auto letter = drive_of(f);
           // With no drives at all the row keeps quiet, as the message would have an empty list to
           // offer.
           return ran_into(s, f) && !s.drives.empty() && letter &&
                  drive_named(s, *letter) == nullptr;
         },
         [](const TrapScene& s, const TrapFile& f) -> Warnings {
           const std::string letter(1, *drive_of(f));
           return {letter + ": is not a drive: " + std::string(kDriveVariable) + letter +
                   " is not set; the drives are\n  " + drive_list(s) + ".\n  Set " +
                   std::string(kDriveVariable) + letter +
                   " to its folder, or name the file on a drive there is."};
         }},
    Trap{"a drive whose folder is missing", Scope::kEachFile,
         [](const TrapScene& s, const TrapFile& f) {
           const auto letter = drive_of(f);
           const host::DriveFolder* drive = letter ? drive_named(s, *letter) : nullptr;
           // Needs a drive that is known, where the row before needs one that is not, so a file
           // never gets both warnings.
           return ran_into(s, f) && drive != nullptr && !drive->exists;
         },
         [](const TrapScene& s, const TrapFile& f) -> Warnings {
           const host::DriveFolder& drive = *drive_named(s, *drive_of(f));
           const std::string letter(1, drive.letter);
           return {letter + ": is " +
                   (drive.folder.empty() ? "an empty folder name"
                                         : printable_host_name(drive.folder, s.utf8)) +
                   ", which does not exist: make the folder, or set\n  " +
                   std::string(kDriveVariable) + letter + " to the board's folder."};
         }},
    Trap{"a host file beside a missing one that no DOS name reaches", Scope::kEachFile,
         [](const TrapScene&, const TrapFile& f) {
           // The file counts as missing if the run would have had to create it or if the host
           // answered with an error. Names that merely look alike are no concern when the file is
           // there.
           return f.seen != nullptr && !f.seen->canonical.empty() &&
                  (f.seen->create == CreateOutcome::kCreated || !f.seen->status.ok()) &&
                  !f.seen->view.unreachable_entries.empty();
         },
         [](const TrapScene& s, const TrapFile& f) -> Warnings {
           const std::string& canonical = f.seen->canonical;
           // Reduces the canonical name to its stem: "C:\BBS\NODES.DAT" becomes "NODES". Without a
           // separator npos + 1 is 0 and the whole name is kept.
           std::string base = canonical.substr(canonical.find_last_of("\\/") + 1);
           base = base.substr(0, base.find('.'));
           while (!base.empty() && base.back() == ' ') base.pop_back();
           Warnings out;
           // An empty stem would match the start of every entry, so it yields no warning.
           if (base.empty()) return out;
           for (const std::string& entry : f.seen->view.unreachable_entries) {
             // Leading dots are passed over, and an entry of nothing but dots becomes empty and
             // cannot match.
             const std::size_t start = entry.find_first_not_of('.');
             std::string upper = entry.substr(start == std::string::npos ? entry.size() : start);
             for (char& c : upper) c = raise_letter(c);
             // The entry needs only to begin with the stem: "nodes.data" is raised to "NODES.DATA"
             // and matches NODES. If none does, the list stays empty although the test held.
             if (upper.compare(0, base.size(), base) != 0) continue;
             out.push_back("the host file " + printable_host_name(entry, s.utf8) +
                           " beside it has no 8.3 form, so no DOS name reaches it;\n"
                           "  rename it to an 8.3 name if it is the one meant.");
           }
           return out;
         }},
    Trap{"a log that this user may not write, or not create in its folder", Scope::kEachFile,
         [](const TrapScene& s, const TrapFile& f) { return log_barrier(s, f) != nullptr; },
         [](const TrapScene& s, const TrapFile& f) -> Warnings {
           return {barrier_words(*log_barrier(s, f), s.utf8)};
         }},
    Trap{"a message file that is not a whole number of records", Scope::kMessageFile,
         [](const TrapScene& s, const TrapFile& f) {
           return readable_message_file(s, f) && f.seen->length % kRecordLength != 0;
         },
         [](const TrapScene&, const TrapFile& f) -> Warnings {
           const std::string record = std::to_string(kRecordLength);
           return {"the message file's " + with_commas(f.seen->length) +
                   " characters are not a whole number of\n  " + record +
                   "-character records: it needs one record of " + record +
                   " per node, node 0 first."};
         }},
    Trap{"a text file of names, one a line", Scope::kMessageFile,
         [](const TrapScene& s, const TrapFile& f) {
           return readable_message_file(s, f) && looks_like_lines(*f.seen);
         },
         [](const TrapScene&, const TrapFile& f) -> Warnings {
           const std::vector<std::size_t> found = records_with_line_ends(*f.seen);
           // The test has made sure of at least one record, and the size is checked before the
           // second is read. Of three or more, the first two are named.
           const std::string which = found.size() == 1
                                         ? "record " + std::to_string(found[0]) + " holds"
                                         : "records " + std::to_string(found[0]) + " and " +
                                               std::to_string(found[1]) + " hold";
           return {which +
                   " line ends (CR or LF) where a name stands: this\n  looks like a text "
                   "file of lines. Make each node a record of " +
                   std::to_string(kRecordLength) + " characters,\n  its name in the first " +
                   std::to_string(kUserNameLength) + ", padded with blanks, and no line ends."};
         }},
    Trap{"an end-of-file mark in a record that is read", Scope::kMessageFile,
         [](const TrapScene& s, const TrapFile& f) {
           // Being past the end of the file and holding this mark are separate rows, and both can
           // hold for one file.
           return readable_message_file(s, f) && end_mark_read(s, *f.seen) != std::string::npos;
         },
         [](const TrapScene& s, const TrapFile& f) -> Warnings {
           const std::size_t at = end_mark_read(s, *f.seen);
           return {
               "record " + std::to_string(at / kRecordLength) + " holds the byte 0x1A at offset " +
               with_commas(static_cast<long long>(at)) +
               ", which ends a DOS file:\n  the run stops there with \"Input past end of file\". "
               "Take it out of records 0 to " +
               std::to_string(records_needed(s) - 1) + "."};
         }},
    Trap{"the node's record past the end of the message file", Scope::kMessageFile,
         [](const TrapScene& s, const TrapFile& f) {
           return readable_message_file(s, f) && f.seen->length < records_needed(s) * kRecordLength;
         },
         [](const TrapScene& s, const TrapFile& f) -> Warnings {
           const std::int64_t needed = records_needed(s);
           // Whole records only: a rest at the end of the file is dropped, since a cut record
           // cannot serve a node.
           const std::int64_t whole = f.seen->length / kRecordLength;
           std::string out = "node " + std::to_string(needed - 1) + " needs " +
                             std::to_string(needed) + (needed == 1 ? " record = " : " records = ") +
                             with_commas(needed * kRecordLength) + " bytes; the file has " +
                             with_commas(f.seen->length) + ":\n  ";
           // Kept apart because the other text names the nodes from 0 to `whole` - 1, which would
           // read "0 to -1" here.
           if (whole == 0)
             return {out + "it holds no whole record. Add a record for each node, node 0 first."};
           return {out + "add the records up to node " + std::to_string(needed - 1) +
                   ", or use a node the file holds (0 to " + std::to_string(whole - 1) + ")."};
         }},
    Trap{"a node whose record holds no name", Scope::kMessageFile,
         [](const TrapScene& s, const TrapFile&) {
           // The name is known only once the lookup has been done; before that an unfilled name
           // could pass for an empty record.
           return s.trace->looked_up() && empty_name(s.trace->settings.user_name).has_value();
         },
         [](const TrapScene& s, const TrapFile&) -> Warnings {
           const EmptyName found = *empty_name(s.trace->settings.user_name);
           const std::int64_t node = s.trace->settings.node_number;
           const std::string what = found.zeros && found.blanks ? "blanks and zero bytes"
                                    : found.zeros               ? "zero bytes"
                                                                : "blanks";
           return {"node " + std::to_string(node) + "'s record, at offset " +
                   with_commas(node * kRecordLength) + ", holds no name: its first " +
                   std::to_string(kUserNameLength) + " characters\n  are only " + what +
                   (found.zeros ? " (the zero bytes show as blanks)" : "") +
                   ":\n  the run would log a line with no name. Put the caller's name there,\n"
                   "  padded with blanks."};
         }},
};

}  // namespace

// The warnings come in table order, and within a row the message file's before the output file's.
// Rows do not shut each other out here: where two must not both speak, their tests see to it.
std::vector<std::string> trap_warnings(const TrapScene& scene) {
  std::vector<std::string> warnings;
  const auto add = [&warnings](Warnings found) {
    warnings.insert(warnings.end(), found.begin(), found.end());
  };
  for (const Trap& trap : kTraps) {
    switch (trap.scope) {
      case Scope::kCommandLine:
        if (trap.test(scene, scene.message_file)) add(trap.message(scene, scene.message_file));
        break;
      case Scope::kEachFile:
        // Pointers in the list keep the two files from being copied, and the same row can warn
        // about both.
        for (const TrapFile* file : {&scene.message_file, &scene.output_file}) {
          if (trap.test(scene, *file)) add(trap.message(scene, *file));
        }
        break;
      case Scope::kMessageFile:
        // The same call as for the command line; what differs is that these tests look at the file
        // they are given.
        if (trap.test(scene, scene.message_file)) add(trap.message(scene, scene.message_file));
        break;
    }
  }
  return warnings;
}

// For text in the program's own character set, one byte to a character. Without UTF-8 a byte above
// 0x7F becomes a question mark; the rest go through draw_glyph, so control codes are not copied
// raw by this function. Host paths belong in printable_host_name, which would otherwise lose their
// multi-byte characters.
std::string printable(std::string_view bytes, bool utf8) {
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

namespace {

// The length of the UTF-8 sequence of a printable character that `bytes`
// starts with, or 0: a lead byte and its continuation bytes, neither overlong
// nor a surrogate nor past U+10FFFF, nor one of the C1 control codes.
std::size_t printable_utf8(std::string_view bytes) {
  const auto at = [&bytes](std::size_t i) {
    // Zero past the end is no continuation byte, so a sequence cut short fails the range checks
    // below without a length check.
    return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0U;
  };
  const unsigned lead = at(0);
  std::size_t length = 0;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    if (lead == 0xC2) low = 0xA0;  // U+0080 to U+009F are control codes
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The second byte's range is narrowed for certain leads: after 0xE0 a lower one would be
    // overlong, and after 0xED a higher one would be a surrogate. 0xF0 and 0xF4 are bounded
    // likewise, against overlong forms and against values past U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // ASCII ends up here too, so the caller draws it as a single byte, control codes included.
    return 0;
  }
  if (at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

// For names that come from the host, which may be UTF-8 or any other bytes. Valid printable
// sequences are copied whole; a byte that starts none is drawn by itself and the scan resumes at
// the next one, so a broken name still shows in full. Without UTF-8 a two-byte letter becomes two
// question marks.
std::string printable_host_name(std::string_view bytes, bool utf8) {
  if (!utf8) return printable(bytes, false);
  std::string out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t length = printable_utf8(bytes.substr(at));
    if (length > 0) {
      out.append(bytes.substr(at, length));
      at += length;
    } else {
      draw_glyph(static_cast<unsigned char>(bytes[at]), true, out);
      ++at;
    }
  }
  return out;
}

std::string with_commas(long long number) {
  const std::string digits = std::to_string(number);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const std::size_t left = digits.size() - i;
    // A comma goes before a digit when the digits left, this one included, are a multiple of
    // three: 1234567 gives "1,234,567". The look at the character before keeps a comma from
    // following the minus sign, so -123456 gives "-123,456".
    if (i > 0 && digits[i - 1] != '-' && left % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace kestrin
