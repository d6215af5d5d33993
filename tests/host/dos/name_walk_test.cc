// The walk from a drive's root to the entry a DOS name designates, over an
// in-memory volume that compares names without regard to case, as Windows
// does.
#include "host/dos/name_walk.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/dos/letters.h"

namespace kestrin::host {
namespace {

std::string upper(std::string text) {
  for (char& c : text) c = raise_letter(c);
  return text;
}

// A volume as a table of paths (true for a directory), with the paths that
// refuse to be listed and those that are there but hidden from listings, and
// a log of the listings made.
class MemoryFolders final : public Folders {
 public:
  std::map<std::string, bool> entries;
  std::set<std::string> unlistable;
  std::vector<std::string> listed;

  bool may_be_there(const std::string& path) override { return find(path) != nullptr; }

  std::optional<std::vector<std::string>> list(const std::string& folder) override {
    listed.push_back(folder);
    if (unlistable.count(upper(folder)) != 0) return std::nullopt;
    std::vector<std::string> names;
    const std::string prefix = upper(folder) + '\\';
    for (const auto& [path, is_directory] : entries) {
      const std::string key = upper(path);
      if (key.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string rest = path.substr(prefix.size());
      if (rest.find('\\') == std::string::npos) names.push_back(rest);
    }
    return names;
  }

  bool is_folder(const std::string& path) override {
    const bool* is_directory = find(path);
    return is_directory != nullptr && *is_directory;
  }

 private:
  const bool* find(const std::string& path) const {
    for (const auto& [key, is_directory] : entries) {
      if (upper(key) == upper(path)) return &is_directory;
    }
    return nullptr;
  }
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

class NameWalkTest : public ::testing::Test {
 protected:
  NameWalkTest() {
    folders_.entries = {{"R:\\sub", true},       {"R:\\sub\\log.txt", false}, {"R:\\file", false},
                        {"R:\\nodes  ", true},   {"R:\\nodes  \\x", false},   {"R:\\dark", true},
                        {"R:\\MESSAGES", false}, {"R:\\messages", false}};
    folders_.unlistable = {"R:\\DARK"};
  }

  Found walk(const std::string& given) {
    const Name name(given);
    return find_name(folders_, "R:", name.components);
  }

  MemoryFolders folders_;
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
      {"DARK\\NONE", Kind::kMissing, "R:\\DARK", ""},
      {"SUB\\LOG.TXT\\NUL", Kind::kNoFolder, "", ""},
  };
  for (const auto& c : cases) {
    const Found found = walk(c.given);
    EXPECT_EQ(found.kind, c.kind) << c.given;
    EXPECT_EQ(found.folder, c.folder) << c.given;
    EXPECT_EQ(found.path, c.path) << c.given;
  }
}

TEST_F(NameWalkTest, NameSpelledAsTheFileIsListsNoFolder) {
  EXPECT_EQ(walk("SUB\\LOG.TXT").kind, Found::Kind::kEntry);
  EXPECT_EQ(walk("sub\\nul").kind, Found::Kind::kDevice);
  EXPECT_TRUE(folders_.listed.empty());
  EXPECT_EQ(walk("NODES\\X").kind, Found::Kind::kEntry);
  EXPECT_EQ(folders_.listed, (std::vector<std::string>{"R:"}));
}

TEST_F(NameWalkTest, ListingChoosesTheExactSpellingElseTheFirstIn83FormByByteOrder) {
  folders_.entries = {{"R:\\log  ", false}, {"R:\\LOG ", false}, {"R:\\LOGS", false}};
  // "LOG" is not there as spelled; of the entries of that 8.3 form, "LOG "
  // comes first in byte order.
  const Found found = walk("LOG");
  EXPECT_EQ(found.kind, Found::Kind::kEntry);
  EXPECT_EQ(found.path, "R:\\LOG ");
  const Name name("LOG");
  EXPECT_EQ(find_entry(folders_, "R:", name.components.back()), "LOG ");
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
    EXPECT_EQ(find_folder(folders_, "R:", name.components), c.folder) << c.given;
  }
}

}  // namespace
}  // namespace kestrin::host
