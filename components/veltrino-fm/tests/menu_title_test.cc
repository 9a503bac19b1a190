// The menu item's title: the label trimmed of Unicode white space, or the built-in
// English or German title; and the label file as the module reads it.
#include "orb/fm/menu_title.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/temp_dir.h"

namespace orb::fm {
namespace {

// Tables of inputs and expected results drive these checks, and one loop per test compares each
// row. The tests share no state. Titles come from a label and a language flag, labels from a
// temporary file rewritten for each row, and the language from a lookup over a map instead of the
// process environment.
TEST(MenuTitle, ALabelIsTrimmedOfWhiteSpaceAndAnEmptyOneGivesTheBuiltInTitle) {
  struct Row {
    std::optional<std::string> label;
    bool german;
    const char* title;
  };
  // Only the ends are trimmed, so the two spaces inside "Send  it" stay. U+200B and U+FEFF lack
  // the Unicode White_Space property and are kept.
  const Row rows[] = {
      {std::nullopt, false, "Send with Veltrino"},
      {std::nullopt, true, "Mit Veltrino senden"},
      {"Teilen", false, "Teilen"},
      {" \t Send  it \u3000", false, "Send  it"},
      {"\u00a0\u2028\u205f", true, "Mit Veltrino senden"},
      {"", false, "Send with Veltrino"},
      {"\u200bzero width\ufeff", false, "\u200bzero width\ufeff"},
      {"\x85", false, "Send with Veltrino"},  // not UTF-8: the built-in title
  };
  for (const Row& row : rows) EXPECT_EQ(menu_title(row.label, row.german), row.title) << row.label.value_or("(none)");
}

TEST(MenuTitle, TheLabelFileIsCutAtNulRepairedAndRefusedWhenTooLong) {
  orb::test::TempDir folder("veltrino-label");
  const auto path = folder.path() / "menu-label";
  struct Row {
    std::string bytes;
    std::optional<std::string> label;
  };
  const std::string astral = "\U0001F4E6";  // two UTF-16 units
  // The limit is 255 UTF-16 units, not bytes: 253 x's plus the astral character make 255 units and
  // are kept, while 254 plus it make 256 and give no label.
  const Row rows[] = {
      {"Mit Veltrino senden", "Mit Veltrino senden"},
      {std::string("cut\0here", 8), "cut"},
      {"bad \xff byte", "bad \ufffd byte"},
      {std::string(255, 'x'), std::string(255, 'x')},
      {std::string(256, 'x'), std::nullopt},
      {std::string(253, 'x') + astral, std::string(253, 'x') + astral},
      {std::string(254, 'x') + astral, std::nullopt},
  };
  for (const Row& row : rows) {
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the read.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << row.bytes;
    EXPECT_EQ(read_menu_label(path), row.label) << row.bytes.size();
  }
  EXPECT_EQ(read_menu_label(folder.path() / "missing"), std::nullopt);
}

TEST(MenuTitle, TheLocaleNamesGermanByItsFirstSetVariable) {
  struct Row {
    std::map<std::string, std::string> vars;
    bool german;
  };
  // An empty LC_ALL is passed over, but a set one outranks LANG. "dev" shows that starting with
  // "de" is not enough.
  const Row rows[] = {
      {{{"LANG", "de_DE.UTF-8"}}, true},
      {{{"LANG", "de"}}, true},
      {{{"LC_ALL", "en_US.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, false},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "de_AT"}}, true},
      {{{"LANG", "dev"}}, false},
      {{{"LANG", "C"}}, false},
      {{}, false},
  };
  for (const Row& row : rows) {
    auto lookup = [&](const std::string& name) -> std::optional<std::string> {
      auto found = row.vars.find(name);
      return found == row.vars.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    EXPECT_EQ(german_locale(lookup), row.german);
  }
}

}  // namespace
}  // namespace orb::fm
