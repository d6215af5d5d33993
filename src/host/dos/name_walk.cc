/*
 * Resolves a name one component at a time. The position is held by the Folders object, so steps
 * must run in component order, and a failed step ends the walk. find_name lets find_folder enter
 * the leading components, then settles what the last one is; both step through step_to.
 */
#include "host/dos/name_walk.h"

#include <cstddef>

namespace kestrin::host {
namespace {

using Outcome = Folders::Outcome;

// Takes `step` (an enter or an open) to the entry of the directory reached so
// far that `component` designates: the one spelled as given unless
// `exact_missing`, where it is missing the one chosen from the listing.
template <typename Take>
Outcome step_to(Folders& folders, const Component& component, bool exact_missing, Take step) {
  if (!exact_missing) {
    const std::string exact = exact_name(component.spelling);
    // A spelling of blanks alone trims to nothing, which is no entry to ask for; the listing
    // decides instead.
    if (!exact.empty()) {
      const Outcome outcome = step(exact);
      // Only a missing entry leads on to the listing. A failure ends here, or another entry of the
      // same 8.3 form could be taken in its place.
      if (outcome != Outcome::kMissing) return outcome;
    }
  }
  const std::optional<std::vector<std::string>> entries = folders.list();
  if (!entries) return Outcome::kFailed;
  const std::optional<std::size_t> chosen =
      chosen_entry(*entries, component.canonical, folders.winner(component));
  if (!chosen) return Outcome::kMissing;
  return step((*entries)[*chosen]);
}

}  // namespace

bool find_folder(Folders& folders, const std::vector<Component>& components) {
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    // Two separators in a row leave an empty component, which fails the walk.
    if (components[i].canonical.empty()) return false;
    const Outcome outcome = step_to(folders, components[i], false,
                                    [&folders](const auto& name) { return folders.enter(name); });
    if (outcome != Outcome::kThere) return false;
  }
  return true;
}

Found find_name(Folders& folders, const std::vector<Component>& components, bool exact_missing) {
  Found found;
  if (!find_folder(folders, components)) return found;
  const Component& last = components.back();
  // Tested before any open, so a device word is never looked up as an entry.
  found.device = device_word(last.canonical);
  if (found.device != DeviceWord::kNone) {
    found.kind = Found::Kind::kDevice;
    return found;
  }
  if (last.canonical.empty()) {
    found.kind = Found::Kind::kFolder;
    return found;
  }
  switch (step_to(folders, last, exact_missing,
                  [&folders](const auto& name) { return folders.open(name); })) {
    case Outcome::kThere:
      found.kind = Found::Kind::kEntry;
      break;
    case Outcome::kMissing:
      found.kind = Found::Kind::kMissing;
      break;
    case Outcome::kFailed:
      found.kind = Found::Kind::kFailed;
      break;
  }
  return found;
}

}  // namespace kestrin::host
