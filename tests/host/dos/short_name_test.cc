// The rule that every host follows to find the entry a DOS name designates.
#include "host/dos/short_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrin::host {
namespace {

TEST(ChosenEntryTest, TheWinnerElseTheFirstIn83FormByByteOrder) {
  const struct {
    const char* what;
    std::vector<std::string> entries;
    const char* canonical;
    std::string winner;
    std::optional<std::string> chosen;
  } cases[] = {
      {"the winner, wherever it is listed",
       {"MESSAGES", "messages"},
       "MESSAGES",
       "messages",
       "messages"},
      {"else the first in byte order",
       {"messages", "Messages", "MESSAGES"},
       "MESSAGES",
       "mEssages",
       "MESSAGES"},
      {"an entry with blanks at its end has the same 8.3 form",
       {"log.txt ", "x"},
       "LOG.TXT",
       "log.txt",
       "log.txt "},
      {"no entry of that 8.3 form",
       {"message", "messages.txt"},
       "MESSAGES",
       "messages",
       std::nullopt},
      // A name of a directory of the current directory: found by its spelling only.
      {"no 8.3 form: only the winner",
       {"my.work.dir", "MY.WORK.DIR"},
       "MY.WORK.DIR",
       "my.work.dir",
       "my.work.dir"},
      {"no 8.3 form and no winner", {"MY.WORK.DIR"}, "MY.WORK.DIR", "my.work.dir", std::nullopt},
      // "log." spelled: a POSIX host names the spelling the winner, Windows
      // the stored form "log", which then loses to the first 8.3 match.
      {"the spelling as given wins", {"log ", "log."}, "LOG.", "log.", "log."},
      {"the stored form wins", {"log ", "log."}, "LOG.", exact_name("log."), "log "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::size_t> chosen = chosen_entry(c.entries, c.canonical, c.winner);
    EXPECT_EQ(chosen ? std::optional<std::string>(c.entries[*chosen]) : std::nullopt, c.chosen);
  }
}

}  // namespace
}  // namespace kestrin::host
