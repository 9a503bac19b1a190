/*
 * Checks the text field that pop-ups use: editing by character, browsing earlier entries, finding
 * the cursor's column and completing file paths. The tests work on a plain TextInput, calling the
 * tui_input_* functions on it and then reading its text, cursor, history position and suggestion
 * list. The path tests run on a real temporary directory tree, because completion reads the disk,
 * and they put HOME back afterwards. Suggestions follow a fixed order: ask for them, move the
 * selection, then accept, which rewrites the text and cursor.
 */
#include "modal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.h"

namespace orb::tui {
namespace {

using term::char_key;
using term::key;
using term::KeyCode;

// The cursor counts code points, not bytes: in "a", a two-byte é and "b", cursor 2 stands right
// after the é.
TextInput with(std::string text, std::size_t cursor) {
  TextInput input;
  input.text = std::move(text);
  input.cursor = cursor;
  return input;
}

struct EditCase {
  const char* name;
  std::string text;
  std::size_t cursor;
  std::vector<term::KeyEvent> keys;
  std::string expected_text;
  std::size_t expected_cursor;
};

class TextInputEditing : public testing::TestWithParam<EditCase> {};

TEST_P(TextInputEditing, EditsByCharacter) {
  TextInput input = with(GetParam().text, GetParam().cursor);
  for (const auto& k : GetParam().keys) tui_input_handle_key(input, k);
  EXPECT_EQ(input.text, GetParam().expected_text) << GetParam().name;
  EXPECT_EQ(input.cursor, GetParam().expected_cursor) << GetParam().name;
}

// The é literal is split before "b" because a hex escape takes in as many hex digits as follow,
// and "b" is one of them. Backspace there must remove both bytes of é yet move the cursor back by
// one, from 2 to 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextInputEditing,
    testing::Values(
        EditCase{"left stops at 0", "ab", 2, {key(KeyCode::Left), key(KeyCode::Left), key(KeyCode::Left)}, "ab", 0},
        EditCase{"right stops at end", "ab", 0, {key(KeyCode::Right), key(KeyCode::Right), key(KeyCode::Right)}, "ab", 2},
        EditCase{"delete at end and backspace at 0 do nothing", "ab", 2,
                 {key(KeyCode::Delete), key(KeyCode::Home), key(KeyCode::Backspace)}, "ab", 0},
        EditCase{"backspace removes a two-byte character", "a\xC3\xA9" "b", 2, {key(KeyCode::Backspace)}, "ab", 1},
        EditCase{"insert between", "ab", 1, {char_key(U'✓')}, "a✓b", 2},
        EditCase{"delete under cursor", "a中b", 1, {key(KeyCode::Delete)}, "ab", 1},
        EditCase{"control letters insert nothing", "", 0, {char_key('u', term::modifier::kControl)}, "", 0},
        EditCase{"alt letters insert", "", 0, {char_key('u', term::modifier::kAlt)}, "u", 1},
        EditCase{"home end", "abc", 1, {key(KeyCode::End), char_key('d'), key(KeyCode::Home), char_key('>')}, ">abcd", 1},
        EditCase{"other keys ignored", "ab", 1, {key(KeyCode::Enter), key(KeyCode::Esc), key(KeyCode::Tab), key(KeyCode::Up)}, "ab", 1}),
    [](const testing::TestParamInfo<EditCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so other
      // characters become underscores; two names that differ only in such characters would then
      // clash.
      std::string name;
      for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

// History runs from oldest to newest, so the first step back loads "b", the last entry. Stepping
// past the oldest stays on "a"; stepping past the newest restores the typed text and empties
// history_position, after which a further step changes nothing.
TEST(TextInputHistory, BrowsesOlderAndNewerAndBringsTheTypedTextBack) {
  TextInput input = with("typed", 5);
  input.history = {"a", "b"};
  tui_input_history_older(input);
  EXPECT_EQ(input.text, "b");
  tui_input_history_older(input);
  EXPECT_EQ(input.text, "a");
  tui_input_history_older(input);
  EXPECT_EQ(input.text, "a");
  tui_input_history_newer(input);
  EXPECT_EQ(input.text, "b");
  tui_input_history_newer(input);
  EXPECT_EQ(input.text, "typed");
  EXPECT_EQ(input.cursor, 5u);
  EXPECT_FALSE(input.history_position.has_value());
  tui_input_history_newer(input);
  EXPECT_EQ(input.text, "typed");
}

// Inserting into a recalled entry turns it into the new draft: "b" becomes "bc", and the next trip
// through the history must bring back "bc", not the text from before browsing.
TEST(TextInputHistory, TypingEndsBrowsingWithTheEditedEntry) {
  TextInput input;
  input.history = {"a", "b"};
  tui_input_history_older(input);
  tui_input_insert_char(input, 'c');
  EXPECT_EQ(input.text, "bc");
  EXPECT_FALSE(input.history_position.has_value());
  tui_input_history_older(input);
  EXPECT_EQ(input.text, "b");
  tui_input_history_newer(input);
  EXPECT_EQ(input.text, "bc");
}

// A masked field takes one column per character. Otherwise display width counts: two wide
// characters give column 4, while "e" plus a combining accent is two cursor positions but one
// column.
TEST(TextInputCursorColumn, CountsColumnsOrMaskCharacters) {
  TextInput masked = with("password", 3);
  masked.masked = true;
  EXPECT_EQ(tui_input_cursor_column(masked), 3u);
  EXPECT_EQ(tui_input_cursor_column(with("中文字", 2)), 4u);
  EXPECT_EQ(tui_input_cursor_column(with("e\xCC\x81x", 2)), 1u);
}

class PathSuggestionsTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<test::TempDir>();
    const auto& r = root_->path();
    std::filesystem::create_directories(r / "src" / "map");
    std::ofstream(r / "src" / "main.rs") << "x";
    std::filesystem::create_directories(r / "home" / "Desktop");
    std::filesystem::create_directories(r / "home" / "Documents");
    std::filesystem::create_directories(r / "sorted");
    for (const char* name : {"beta", "Gamma", "alpha"}) std::ofstream(r / "sorted" / name) << "x";
    // Copied into a string because a later setenv may invalidate the pointer getenv returned;
    // nullopt keeps an unset HOME apart from an empty one, so TearDown can unset it again.
    old_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  }
  void TearDown() override {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  TextInput field(std::string text) {
    TextInput input = with(std::move(text), 0);
    tui_input_cursor_to_end(input);
    input.path_suggestions = true;
    return input;
  }
  std::string root() const { return root_->path().string(); }
  std::unique_ptr<test::TempDir> root_;
  std::optional<std::string> old_home_;
};

// With two candidates the selection goes 0, 1, 0 forwards and from 0 back to 1. Accepting a
// directory adds a slash, so typing can go on inside it.
TEST_F(PathSuggestionsTest, TwoMatchesOpenASortedListThatWrapsBothWays) {
  TextInput input = field(root() + "/src/ma");
  tui_input_suggest(input);
  ASSERT_TRUE(input.suggestions.has_value());
  EXPECT_EQ(input.suggestions->candidates,
            (std::vector<PathCandidate>{{"main.rs", false}, {"map", true}}));
  EXPECT_EQ(input.text, root() + "/src/ma");
  tui_modal_select_next(input);
  EXPECT_EQ(input.suggestions->selected, 1u);
  tui_modal_select_next(input);
  EXPECT_EQ(input.suggestions->selected, 0u);
  tui_modal_select_previous(input);
  EXPECT_EQ(input.suggestions->selected, 1u);
  tui_input_accept_suggestion(input);
  EXPECT_EQ(input.text, root() + "/src/map/");
  EXPECT_EQ(input.cursor, input.text.size());
}

TEST_F(PathSuggestionsTest, OneMatchCompletesAtOnce) {
  TextInput input = field(root() + "/src/mai");
  tui_input_suggest(input);
  EXPECT_FALSE(input.suggestions.has_value());
  EXPECT_EQ(input.text, root() + "/src/main.rs");
}

TEST_F(PathSuggestionsTest, NoMatchOrNoDirectoryChangesNothing) {
  for (const std::string& text : {root() + "/src/zz", root() + "/nowhere/x"}) {
    TextInput input = field(text);
    tui_input_suggest(input);
    EXPECT_FALSE(input.suggestions.has_value());
    EXPECT_EQ(input.text, text);
  }
}

// Byte order puts "Gamma" first, since "G" is 0x47 and "a" is 0x61. The trailing slash leaves an
// empty prefix, which matches all three files.
TEST_F(PathSuggestionsTest, NamesSortByBytes) {
  TextInput input = field(root() + "/sorted/");
  tui_input_suggest(input);
  ASSERT_TRUE(input.suggestions.has_value());
  std::vector<std::string> names;
  for (const auto& c : input.suggestions->candidates) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Gamma", "alpha", "beta"}));
}

// "~/D" matches Desktop and Documents; accepting index 1 leaves the absolute path in the field,
// not the tilde.
TEST_F(PathSuggestionsTest, TildeIsTheHomeFolder) {
  ::setenv("HOME", (root() + "/home").c_str(), 1);
  TextInput input = field("~/D");
  tui_input_suggest(input);
  ASSERT_TRUE(input.suggestions.has_value());
  input.suggestions->selected = 1;
  tui_input_accept_suggestion(input);
  EXPECT_EQ(input.text, root() + "/home/Documents/");
}

// With path_suggestions off, the call must not even end history browsing, so history_position is
// still set afterwards.
TEST_F(PathSuggestionsTest, OffMeansNothingAtAll) {
  TextInput input = field(root() + "/src/ma");
  input.path_suggestions = false;
  input.history = {"x"};
  tui_input_history_older(input);
  tui_input_suggest(input);
  EXPECT_FALSE(input.suggestions.has_value());
  EXPECT_TRUE(input.history_position.has_value());
}

}  // namespace
}  // namespace orb::tui
