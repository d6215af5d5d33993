/*
 * Maps a failed transfer to a run-time error, testing the device flag before the status, so that a
 * device never yields a disk error.
 */
#include "runtime/transfer_failure.h"

namespace kestrin {

ErrorCode transfer_failure(const host::Status& status, bool device) {
  if (device) return error::kDeviceIoError;
  if (status.ok() || status.error == host::dos::kDiskFull) return error::kDiskFull;
  return (status.extended == host::dos::kSharingViolation ||
          status.extended == host::dos::kLockViolation)
             ? error::kPermissionDenied
             : error::kPathFileAccess;
}

}  // namespace kestrin
