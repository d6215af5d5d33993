/*
 * Turns path components into 8.3 forms and matches those against the names a host stores.
 * short_name does the cutting and refusing; stored_form then drops the blanks that DOS padding
 * leaves, and exact_name, chosen_entry and created_name build on these to find or name an entry.
 * components_from supplies the pieces they work on.
 */
#include "host/dos/short_name.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "host/dos/letters.h"

namespace kestrin::host {
namespace {

constexpr std::string_view kRefusedCharacters = "\"+,:;<=>[]|";
constexpr std::size_t kBaseLength = 8;
constexpr std::size_t kExtensionLength = 3;

// Made at compile time: it is looked up for every character of every name.
constexpr auto kRefusedTable = [] {
  std::array<bool, 256> table{};
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = true;
  for (char c : kRefusedCharacters) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_refused_character(unsigned char c) { return kRefusedTable[c]; }

std::optional<std::string> short_name(std::string_view component, LetterCase letters) {
  // Refuses "." and ".." as well. An empty component passes and gives an empty string, not a
  // refusal.
  if (!component.empty() && component.front() == '.') return std::nullopt;
  std::string out;
  std::size_t base = 0;
  std::size_t extension = 0;
  bool in_extension = false;
  for (char c : component) {
    if (is_refused_character(static_cast<unsigned char>(c))) return std::nullopt;
    if (letters == LetterCase::kUpper) c = raise_letter(c);
    if (c == '.') {
      if (in_extension) return std::nullopt;
      in_extension = true;
      out += c;
      continue;
    }
    // A ninth base character opens the extension by itself: LONGFILENAME gives LONGFILE.NAM. A dot
    // after that counts as the second one, so LONGFILENAME.TXT has no 8.3 form.
    if (!in_extension && base == kBaseLength) {
      in_extension = true;
      out += '.';
    }
    if (in_extension) {
      if (extension++ < kExtensionLength) out += c;
    } else {
      ++base;
      out += c;
    }
  }
  return out;
}

// Trailing blanks of base and extension do not count: "NUL" equals "NUL." but not "NUL.TXT". Case
// does count, so both sides must come in the same case.
bool same_short_name(std::string_view a, std::string_view b) {
  const auto split = [](std::string_view s) {
    const std::size_t dot = s.find('.');
    const std::string_view base = s.substr(0, dot);
    const std::string_view ext =
        dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    return std::pair{trim_blanks(base), trim_blanks(ext)};
  };
  return split(a) == split(b);
}

// "AB  .C " becomes "AB.C", and "ABC." loses its dot.
std::string stored_form(std::string_view short_form) {
  const std::size_t dot = short_form.find('.');
  std::string out(trim_blanks(short_form.substr(0, dot)));
  if (dot != std::string_view::npos) {
    const std::string_view extension = trim_blanks(short_form.substr(dot + 1));
    if (!extension.empty()) out.append(".").append(extension);
  }
  return out;
}

std::string exact_name(std::string_view spelling) {
  const std::optional<std::string> short_form = short_name(spelling, LetterCase::kKeep);
  // Blanks are trimmed only from a spelling that is its own 8.3 form. LongFileName, which would be
  // cut to LongFile.Nam, stays whole so that a long entry can still be found.
  return short_form == spelling ? stored_form(spelling) : std::string(spelling);
}

std::optional<std::vector<Component>> components_from(const DosPath& path, std::size_t start) {
  const std::string_view canonical = path.canonical;
  const std::string_view spelling = spelling_of(path);
  std::vector<Component> components;
  // Runs one past the last character so that the end closes a component too; a trailing separator
  // therefore yields an empty last one.
  for (std::size_t i = start; i <= canonical.size(); ++i) {
    if (i < canonical.size() && !ends_component(path, i)) continue;
    const Component c{canonical.substr(start, i - start), spelling.substr(start, i - start)};
    // exact_name would hand these on unchanged, and the walk could then step to the parent
    // directory.
    if (c.spelling == "." || c.spelling == ".." || c.canonical == "." || c.canonical == "..") {
      return std::nullopt;
    }
    components.push_back(c);
    start = i + 1;
  }
  return components;
}

DeviceWord device_word(std::string_view last) {
  if (same_short_name(last, "NUL")) return DeviceWord::kNul;
  return same_short_name(last, "CON") ? DeviceWord::kCon : DeviceWord::kNone;
}

std::optional<std::size_t> chosen_entry(const std::vector<std::string>& entries,
                                        std::string_view canonical, std::string_view winner) {
  const auto winning = std::find(entries.begin(), entries.end(), winner);
  // The winner is taken without a check of its 8.3 form.
  if (winning != entries.end()) return winning - entries.begin();
  const std::optional<std::string> wanted = short_name(canonical, LetterCase::kUpper);
  std::optional<std::size_t> best;
  for (std::size_t i = 0; wanted && i < entries.size(); ++i) {
    // Among entries of equal form the lowest in byte order wins, whatever the listing's order:
    // REPORT.TEX goes before report.text.
    if (best && entries[i] >= entries[*best]) continue;
    const std::optional<std::string> entry_short = short_name(entries[i], LetterCase::kUpper);
    if (entry_short && same_short_name(*entry_short, *wanted)) best = i;
  }
  return best;
}

std::optional<std::string> created_name(std::string_view canonical) {
  const std::optional<std::string> short_form = short_name(canonical, LetterCase::kUpper);
  if (!short_form) return std::nullopt;
  std::string out = stored_form(*short_form);
  // Trimming can bare a leading dot that short_name did not see: " .TXT" becomes ".TXT".
  if (out.empty() || out.front() == '.') return std::nullopt;
  for (char& c : out) c = lower_letter(c);
  return out;
}

}  // namespace kestrin::host
