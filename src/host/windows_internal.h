// What the parts of the Windows host share: the mapping of Windows error
// codes, the conversions between the program's bytes and UTF-16, and the
// name resolution that open() and create() use.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "host/dry_run_questions.h"
#include "host/host.h"
#include "host/step.h"

namespace kestrin::host {

// The DOS error and extended error for the Windows error `error` (from
// GetLastError()) raised by `step`.
Status dos_status(DWORD error, Step step);

struct WriteOutcome {
  std::size_t count = 0;
  DWORD error = ERROR_SUCCESS;  // of the write that stopped it
};

// Lets go of a lock on the whole file that this handle holds.
bool unlock_whole_file(HANDLE handle);

// Writes all of `data`, call after call, until a write fails or takes nothing.
WriteOutcome write_all(HANDLE handle, const char* data, std::size_t size);

// The program's bytes are DOS text, in code page 437 (the one whose glyphs the
// console writer draws): file names, the command tail and directory names
// cross to UTF-16 and back through it.
std::wstring wide_from_dos(std::string_view bytes);

// The DOS bytes of `text`; a character that code page 437 lacks becomes '?',
// which no file name may hold. `lossy`, when given, tells whether that happened.
std::string dos_from_wide(std::wstring_view text, bool* lossy = nullptr);

// UTF-8 (as the console writer hands it over for a console) to UTF-16.
std::wstring wide_from_utf8(std::string_view bytes);

// Keeps `mode` as what console `handle` is to be put back to, also when
// Ctrl-Break or closing the console window ends the program, until
// forget_console_mode(handle). Call it before the mode is changed.
void save_console_mode(HANDLE handle, DWORD mode);
// Takes back save_console_mode(handle), once its mode has been put back.
void forget_console_mode(HANDLE handle);

// Whether `handle` is a console screen, which takes text rather than bytes.
bool is_console_output(HANDLE handle);

// Writes the UTF-8 `bytes` to the console screen `handle` as UTF-16, which
// shows every glyph whatever the console's code page. False when the
// console takes none or only part of it.
bool write_console_text(HANDLE handle, std::string_view bytes);

// The arguments of a Windows command line: what follows the program name,
// which ends at the first blank or tab outside double quotes, and the blanks
// and tabs after it.
std::wstring_view command_arguments(std::wstring_view command_line);

// Whether `drive` (a letter, either case) is a drive that Windows knows.
bool drive_exists(char drive);

// Opens the host file that `path` designates with the CreateFileW access
// `access`, shared for reading and writing with other processes. NUL and CON
// as the last component are the Windows devices. Error 2 when the last
// component is missing in an existing directory, 3 when a directory on the way
// or the drive is missing, anything else as dos_status() maps it.
// The handle is INVALID_HANDLE_VALUE on failure.
struct NativeOpen {
  HANDLE handle = INVALID_HANDLE_VALUE;
  Status status;
};
NativeOpen open_host_file(const DosPath& path, DWORD access);

// Creates the host file for `path` under its 8.3 form in lower case, unless
// a file of that name exists by now, and closes it again. Errors as
// open_host_file(), and 5 with extended 82 when the disk is full.
Status create_host_file(const DosPath& path);

// What `path` designates, for a person: see Inspector::describe(). Windows finds
// a file through its own short name too, so no entry counts as unreachable.
HostView describe_host_file(const DosPath& path);

}  // namespace kestrin::host
