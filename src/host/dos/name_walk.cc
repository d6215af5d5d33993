#include "host/dos/name_walk.h"

#include <cstddef>
#include <utility>

namespace kestrin::host {

std::optional<std::string> find_entry(Folders& folders, const std::string& folder,
                                      const Component& component) {
  const std::string exact = exact_name(component.spelling);
  if (!exact.empty() && folders.may_be_there(folder + '\\' + exact)) return exact;
  const std::optional<std::vector<std::string>> entries = folders.list(folder);
  if (!entries) return std::nullopt;
  const std::optional<std::size_t> chosen = chosen_entry(*entries, component.canonical, exact);
  if (!chosen) return std::nullopt;
  return (*entries)[*chosen];
}

std::optional<std::string> find_folder(Folders& folders, const std::string& root,
                                       const std::vector<Component>& components) {
  std::string folder = root;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (components[i].canonical.empty()) return std::nullopt;
    const std::optional<std::string> entry = find_entry(folders, folder, components[i]);
    if (!entry) return std::nullopt;
    folder += '\\';
    folder += *entry;
    if (!folders.is_folder(folder)) return std::nullopt;
  }
  return folder;
}

Found find_name(Folders& folders, const std::string& root,
                const std::vector<Component>& components) {
  Found found;
  std::optional<std::string> folder = find_folder(folders, root, components);
  if (!folder) return found;
  found.folder = std::move(*folder);
  const Component& last = components.back();
  found.device = device_word(last.canonical);
  if (found.device != DeviceWord::kNone) {
    found.kind = Found::Kind::kDevice;
  } else if (last.canonical.empty()) {
    found.kind = Found::Kind::kFolder;
  } else if (const std::optional<std::string> entry = find_entry(folders, found.folder, last)) {
    found.kind = Found::Kind::kEntry;
    found.path = found.folder + '\\' + *entry;
  } else {
    found.kind = Found::Kind::kMissing;
  }
  return found;
}

}  // namespace kestrin::host
