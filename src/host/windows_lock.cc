// The log lock on Windows: LockFileEx on the whole file. A run that finds it
// held waits in the file system's queue of lock requests, so it gets the lock
// the moment the holder lets go. On the synchronous handle that the log is
// opened with, a waiting LockFileEx has no time limit of its own: it waits in
// a thread of its own, which the run stops waiting for once the time is up.
// The thread waits on a handle of its own to the same open file (a lock taken
// through it is the run's lock), which it closes itself: the run may close
// its handle, and the system may give that handle's number to another file,
// while the thread still waits.
#include <new>

#include "host/windows_host.h"
#include "host/windows_internal.h"

namespace kestrin::host {
namespace {

constexpr DWORD kWaiterStackBytes = 64 * 1024;

bool lock_whole_file(HANDLE handle, DWORD flags) {
  OVERLAPPED from_start{};
  return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | flags, 0, MAXDWORD, MAXDWORD, &from_start) !=
         FALSE;
}

// One waiting request, shared by the run and the thread that waits. Whoever
// settles it first decides: the thread when the request ends (granted or
// refused), the run when its time is up. A request that the run gave up is
// the thread's to end: a lock that it is granted after all is let go at once.
struct LockRequest {
  enum : LONG { kWaiting, kEnded, kGivenUp };
  // The thread's own handle to the file, closed by the thread.
  HANDLE file = nullptr;
  DWORD error = ERROR_SUCCESS;
  volatile LONG state = kWaiting;

  // Settles the request as `outcome`; false when the other side came first.
  bool settle(LONG outcome) {
    return InterlockedCompareExchange(&state, outcome, kWaiting) == kWaiting;
  }
};

DWORD WINAPI take_lock_when_free(void* parameter) {
  auto* request = static_cast<LockRequest*>(parameter);
  HANDLE own = request->file;
  const bool granted = lock_whole_file(own, 0);
  request->error = granted ? ERROR_SUCCESS : GetLastError();
  const bool given_up = !request->settle(LockRequest::kEnded);
  if (given_up) {
    if (granted) unlock_whole_file(own);
    delete request;
  }
  CloseHandle(own);
  return 0;
}

// Waits up to `timeout_ms` for the lock on `file`. ERROR_SUCCESS once it is
// held, ERROR_LOCK_VIOLATION when the time ran out, else the request's error.
DWORD wait_for_lock(HANDLE file, DWORD timeout_ms) {
  auto* request = new (std::nothrow) LockRequest{};
  if (request == nullptr) return ERROR_LOCK_VIOLATION;
  HANDLE process = GetCurrentProcess();
  if (DuplicateHandle(process, file, process, &request->file, 0, FALSE, DUPLICATE_SAME_ACCESS) ==
      FALSE) {
    delete request;
    return ERROR_LOCK_VIOLATION;
  }
  HANDLE waiter = CreateThread(nullptr, kWaiterStackBytes, take_lock_when_free, request,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  // A wait that cannot be bounded counts as a lock held for the whole time.
  if (waiter == nullptr) {
    CloseHandle(request->file);
    delete request;
    return ERROR_LOCK_VIOLATION;
  }
  if (WaitForSingleObject(waiter, timeout_ms) == WAIT_TIMEOUT &&
      request->settle(LockRequest::kGivenUp)) {
    // Where the request cannot be cancelled (Wine) the thread goes on
    // waiting until the process ends.
    CancelSynchronousIo(waiter);
    CloseHandle(waiter);
    return ERROR_LOCK_VIOLATION;
  }
  // The request has ended: the thread is on its way out.
  WaitForSingleObject(waiter, INFINITE);
  CloseHandle(waiter);
  const DWORD error = request->error;
  delete request;
  return error;
}

}  // namespace

bool unlock_whole_file(HANDLE handle) {
  OVERLAPPED from_start{};
  return UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &from_start) != FALSE;
}

Status WindowsHost::lock(Handle handle, int timeout_ms) {
  OpenFile* file = find_open_file(handle);
  HANDLE native = native_of(handle);
  // The first try never waits: a log that nobody holds costs one call.
  DWORD error = ERROR_SUCCESS;
  if (!lock_whole_file(native, LOCKFILE_FAIL_IMMEDIATELY)) {
    error = GetLastError();
    if ((error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) && timeout_ms > 0) {
      error = wait_for_lock(native, static_cast<DWORD>(timeout_ms));
    }
  }
  if (error != ERROR_SUCCESS) return dos_status(error, Step::kLock);
  if (file != nullptr) file->locked = true;
  return {};
}

}  // namespace kestrin::host
