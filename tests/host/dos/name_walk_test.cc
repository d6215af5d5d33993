// The walk from a drive's root to the entry a DOS name designates, over an
// in-memory volume that compares names without regard to case, as Windows
// does.
#include "host/dos/name_walk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/dos/letters.h"

namespace kestrin::host {
namespace {

std::string upper(std::string text) {
  for (char& c : text) c = raise_letter(c);
  return text;
}

// A volume as a table of paths (true for a directory), with the paths that
// refuse to be listed and those that refuse every step to them, and a log
// of the steps and the listings made. Names compare without regard to case,
// as on Windows.
struct Volume {
  std::map<std::string, bool> entries;
  std::set<std::string> unlistable;
  std::set<std::string> refused;
  std::vector<std::string> stepped;
  std::vector<std::string> listed;

  const bool* find(const std::string& path) const {
    for (const auto& [key, is_directory] : entries) {
      if (upper(key) == upper(path)) return &is_directory;
    }
    return nullptr;
  }
};

// The walk's view of a volume: the directory reached and the entry opened,
// as paths. The winner of a listing is the exact_name() of the spelling, as
// on Windows, or the spelling itself, as on a POSIX host.
class MemoryFolders final : public Folders {
 public:
  enum class Winner : std::uint8_t { kExactName, kSpelling };

  MemoryFolders(Volume& volume, std::string root, Winner winner = Winner::kExactName)
      : folder(std::move(root)), volume_(volume), winner_(winner) {}

  std::string folder;
  std::string opened;

  Outcome enter(const std::string& name) override {
    const std::string path = folder + '\\' + name;
    const Outcome outcome = step(path);
    if (outcome != Outcome::kThere) return outcome;
    if (!*volume_.find(path)) return Outcome::kFailed;
    folder = path;
    return outcome;
  }

  Outcome open(const std::string& name) override {
    const std::string path = folder + '\\' + name;
    const Outcome outcome = step(path);
    if (outcome == Outcome::kThere) opened = path;
    return outcome;
  }

  std::optional<std::vector<std::string>> list() override {
    volume_.listed.push_back(folder);
    if (volume_.unlistable.count(upper(folder)) != 0) return std::nullopt;
    std::vector<std::string> names;
    const std::string prefix = upper(folder) + '\\';
    for (const auto& [path, is_directory] : volume_.entries) {
      const std::string key = upper(path);
      if (key.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string rest = path.substr(prefix.size());
      if (rest.find('\\') == std::string::npos) names.push_back(rest);
    }
    return names;
  }

  std::string winner(const Component& component) override {
    if (winner_ == Winner::kSpelling) return std::string(component.spelling);
    return exact_name(component.spelling);
  }

 private:
  Outcome step(const std::string& path) {
    volume_.stepped.push_back(path);
    if (volume_.refused.count(upper(path)) != 0) return Outcome::kFailed;
    return volume_.find(path) == nullptr ? Outcome::kMissing : Outcome::kThere;
  }

  Volume& volume_;
  Winner winner_;
};

// The components of `given`, a name below the root, with the canonical side
// in upper case as the run-time builds it.
struct Name {
  explicit Name(const std::string& given) : path{upper(given), given} {
    components = *components_from(path, 0);
  }
  DosPath path;
  std::vector<Component> components;
};

// What a walk found, with the directory it reached (none when it reached
// none) and the entry it opened.
struct Walked {
  Found found;
  std::string folder;
  std::string path;
};

class NameWalkTest : public ::testing::Test {
 protected:
  NameWalkTest() {
    volume_.entries = {{"R:\\sub", true},       {"R:\\sub\\log.txt", false}, {"R:\\file", false},
                       {"R:\\nodes  ", true},   {"R:\\nodes  \\x", false},   {"R:\\dark", true},
                       {"R:\\MESSAGES", false}, {"R:\\messages", false}};
    volume_.unlistable = {"R:\\DARK"};
  }

  Walked walk(const std::string& given, bool exact_missing = false,
              MemoryFolders::Winner winner = MemoryFolders::Winner::kExactName) {
    const Name name(given);
    MemoryFolders folders(volume_, "R:", winner);
    Walked walked;
    walked.found = find_name(folders, name.components, exact_missing);
    if (walked.found.kind != Found::Kind::kNoFolder) walked.folder = folders.folder;
    walked.path = folders.opened;
    return walked;
  }

  Volume volume_;
};

TEST_F(NameWalkTest, LastComponentLeadsToADeviceTheFolderAnEntryOrNothing) {
  using Kind = Found::Kind;
  const struct {
    const char* given;
    Kind kind;
    const char* folder;
    const char* path;
  } cases[] = {
      {"NUL", Kind::kDevice, "R:", ""},
      {"sub\\nul", Kind::kDevice, "R:\\sub", ""},
      {"SUB\\CON", Kind::kDevice, "R:\\SUB", ""},
      // A device word needs its folder, as an open does.
      {"NODIR\\NUL", Kind::kNoFolder, "", ""},
      {"FILE\\NUL", Kind::kNoFolder, "", ""},
      {"DARK\\NODIR\\NUL", Kind::kNoFolder, "", ""},
      {"SUB\\", Kind::kFolder, "R:\\SUB", ""},
      {"SUB\\LOG.TXT", Kind::kEntry, "R:\\SUB", "R:\\SUB\\LOG.TXT"},
      // Not there as spelled: found by its 8.3 form in the listing.
      {"NODES\\X", Kind::kEntry, "R:\\nodes  ", "R:\\nodes  \\X"},
      {"NODES.\\X", Kind::kEntry, "R:\\nodes  ", "R:\\nodes  \\X"},
      {"SUB\\NONE", Kind::kMissing, "R:\\SUB", ""},
      // Not there as spelled, and the folder cannot be listed.
      {"DARK\\NONE", Kind::kFailed, "R:\\DARK", ""},
      {"SUB\\LOG.TXT\\NUL", Kind::kNoFolder, "", ""},
  };
  for (const auto& c : cases) {
    const Walked walked = walk(c.given);
    EXPECT_EQ(walked.found.kind, c.kind) << c.given;
    EXPECT_EQ(walked.folder, c.folder) << c.given;
    EXPECT_EQ(walked.path, c.path) << c.given;
  }
}

TEST_F(NameWalkTest, NameSpelledAsTheFileIsListsNoFolder) {
  EXPECT_EQ(walk("SUB\\LOG.TXT").found.kind, Found::Kind::kEntry);
  EXPECT_EQ(walk("sub\\nul").found.kind, Found::Kind::kDevice);
  EXPECT_TRUE(volume_.listed.empty());
  EXPECT_EQ(walk("NODES\\X").found.kind, Found::Kind::kEntry);
  EXPECT_EQ(volume_.listed, (std::vector<std::string>{"R:"}));
}

TEST_F(NameWalkTest, ListingChoosesTheExactSpellingElseTheFirstIn83FormByByteOrder) {
  volume_.entries = {{"R:\\log  ", false}, {"R:\\LOG ", false}, {"R:\\LOGS", false}};
  // "LOG" is not there as spelled; of the entries of that 8.3 form, "LOG "
  // comes first in byte order.
  const Walked walked = walk("LOG");
  EXPECT_EQ(walked.found.kind, Found::Kind::kEntry);
  EXPECT_EQ(walked.path, "R:\\LOG ");
  // The host's winner comes before byte order: "LOG." is the spelling, to
  // the letter, though its exact_name() is "LOG".
  volume_.entries.emplace("R:\\LOG.", false);
  EXPECT_EQ(walk("LOG.").path, "R:\\LOG ");
  EXPECT_EQ(walk("LOG.", false, MemoryFolders::Winner::kSpelling).path, "R:\\LOG.");
}

TEST_F(NameWalkTest, FolderOfTheLastComponentIsFoundComponentByComponent) {
  const struct {
    const char* given;
    std::optional<std::string> folder;
  } cases[] = {
      {"LOG", "R:"},
      {"sub\\LOG", "R:\\sub"},
      {"Nodes\\X\\LOG", std::nullopt},  // X is a file
      {"NODES\\LOG", "R:\\nodes  "},
      {"NODIR\\LOG", std::nullopt},
  };
  for (const auto& c : cases) {
    const Name name(c.given);
    MemoryFolders folders(volume_, "R:");
    const bool reached = find_folder(folders, name.components);
    EXPECT_EQ(reached ? std::optional(folders.folder) : std::nullopt, c.folder) << c.given;
  }
}

// A step that fails is no missing entry: the walk stops there and lists
// nothing, so that the host reports the failure itself.
TEST_F(NameWalkTest, RefusedStepEndsTheWalkWithoutAListing) {
  volume_.entries.emplace("R:\\sub\\locked", false);
  volume_.refused = {"R:\\SUB\\LOCKED", "R:\\DARK"};
  EXPECT_EQ(walk("SUB\\LOCKED").found.kind, Found::Kind::kFailed);
  EXPECT_EQ(walk("DARK\\X").found.kind, Found::Kind::kNoFolder);
  EXPECT_TRUE(volume_.listed.empty());
}

TEST_F(NameWalkTest, LastComponentKnownMissingAsSpelledIsOnlyLookedForInTheListing) {
  EXPECT_EQ(walk("SUB\\LOG.TXT", true).path, "R:\\SUB\\log.txt");
  EXPECT_EQ(volume_.stepped, (std::vector<std::string>{"R:\\SUB", "R:\\SUB\\log.txt"}));
  EXPECT_EQ(volume_.listed, (std::vector<std::string>{"R:\\SUB"}));
}

}  // namespace
}  // namespace kestrin::host
