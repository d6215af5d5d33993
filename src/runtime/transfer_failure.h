// The run-time error of a host transfer that failed.
#pragma once

#include "host/host.h"
#include "runtime/run_time_error.h"

namespace kestrin {

// The error of a refused transfer (read, write, flush, cut, lock, close):
// on a device an I/O error; on a disk file "Disk full" for a write that fell
// short (success, but fewer characters) or a full disk, "Permission denied"
// for a sharing or lock violation, otherwise a path/file access error.
ErrorCode transfer_failure(const host::Status& status, bool device);

}  // namespace kestrin
