// The questions of a dry run on Windows that are not about names or devices:
// what a write, a create and a lock would meet, and the drive settings that
// Windows has none of. Nothing is opened for writing and no lock is taken.
#include <algorithm>
#include <string>

#include "host/windows_host.h"
#include "host/windows_internal.h"

namespace kestrin::host {
namespace {

// The folder of a host path as describe() gives it: up to its last '\'.
std::wstring folder_of(const std::string& host_path) {
  const std::size_t cut = host_path.find_last_of('\\');
  return wide_from_dos(host_path.substr(0, cut == std::string::npos ? 0 : cut + 1));
}

// The bytes of one cluster of the volume that holds `folder`, or 0.
std::uint64_t cluster_bytes(const std::wstring& folder) {
  std::wstring root(MAX_PATH + 1, L'\0');
  if (GetVolumePathNameW(folder.c_str(), root.data(), static_cast<DWORD>(root.size())) == FALSE) {
    return 0;
  }
  DWORD sectors = 0;
  DWORD bytes = 0;
  DWORD free_clusters = 0;
  DWORD clusters = 0;
  if (GetDiskFreeSpaceW(root.c_str(), &sectors, &bytes, &free_clusters, &clusters) == FALSE) {
    return 0;
  }
  return static_cast<std::uint64_t>(sectors) * bytes;
}

}  // namespace

// Windows drives are the system's own: no setting of the program makes one.
std::vector<DriveFolder> WindowsInspector::drives() { return {}; }

// The Windows host reads no drive variables, so none can be mistyped.
std::vector<std::string> WindowsInspector::drive_variable_look_alikes() { return {}; }

// open() reaches disk files and the NUL and CON devices only (a serial port
// is opened by its device name, never by a file's): none of them changes
// when it is opened for reading.
bool WindowsInspector::read_open_changes_nothing(const DosPath& /*path*/) { return true; }

// Windows has no append-only or immutable files; the read-only attribute,
// the one attribute that refuses a write, is describe()'s may_write. A
// refusal by the file's access list or by another program's open shows only
// to an open for writing, which a dry run does not make: the run then meets
// it.
Status WindowsInspector::probe_write(Handle /*handle*/) { return {}; }

// As create() would: a name with no file to make (no 8.3 form, no drive, no
// folder) fails as a missing path, a read-only folder's file as a refusal.
CreateProbe WindowsInspector::probe_create(const DosPath& path) {
  const HostView view = describe(path);
  if (view.host_path.empty()) return {status::kPathNotFound, false};
  if (!view.may_write) return {status::kAccessDenied, false};
  return {};
}

// Windows tells who holds a lock, or whether a file system takes locks at
// all, only to a lock that is taken, and a dry run takes none: the run finds
// out, waiting as it would for another node.
LockProbe WindowsInspector::lock_probe(Handle /*handle*/) { return {true, std::nullopt}; }

// Windows has no file-size limit: the room is the clusters the file holds
// and the free space of its volume that this user may use. Where the system
// cannot tell, all is taken, as the run goes on to find out.
std::size_t WindowsInspector::probe_room(const DosPath& path, std::int64_t at, std::size_t size) {
  const HostView view = describe(path);
  if (view.host_path.empty()) return size;
  const std::wstring folder = folder_of(view.host_path);
  ULARGE_INTEGER available{};
  if (GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr) == FALSE) return size;
  std::uint64_t held = 0;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (view.exists && GetFileAttributesExW(wide_from_dos(view.host_path).c_str(),
                                          GetFileExInfoStandard, &data) != FALSE) {
    held = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (const std::uint64_t cluster = cluster_bytes(folder); cluster > 0) {
      held = (held + cluster - 1) / cluster * cluster;
    }
  }
  const std::uint64_t most = held + available.QuadPart;
  const auto from = static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0));
  if (most <= from) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(size, most - from));
}

}  // namespace kestrin::host
