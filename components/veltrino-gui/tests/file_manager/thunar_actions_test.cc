// Editing Thunar's actions file: the user's own actions survive every edit, ours is
// there exactly once after an install and gone after a removal, and a broken file is
// refused untouched.
#include "orb/gui/file_manager/thunar_actions.h"

#include <gtest/gtest.h>

namespace orb::gui::file_manager {
namespace {

// Holds what a careless rewrite would lose or alter: a comment, an escaped ampersand, empty
// elements and tabs. The removal test compares it byte for byte, so even a change of blanks here
// counts.
constexpr const char* kForeign = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- the user's note -->
<actions>
<action>
	<icon>utilities-terminal</icon>
	<name>Open Terminal &amp; Here</name>
	<unique-id>1458131452424-1</unique-id>
	<command>exo-open --working-directory %f --launch TerminalEmulator</command>
	<patterns>*</patterns>
	<startup-notify/>
	<directories/>
</action>
</actions>
)";

TEST(ThunarActions, InstallAddsOursOnceAndKeepsEveryOtherAction) {
  struct Row {
    const char* name;
    std::string before;
  };
  // An empty text stands for a file that does not exist yet and is accepted, unlike broken markup.
  // The last row holds an older action of ours, which has to be replaced, not joined by a second.
  const Row rows[] = {
      {"no file", ""},
      {"foreign only", kForeign},
      {"ours already, stale", *thunar_with_action(kForeign, "/old/veltrino", "Old label")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto after = thunar_with_action(row.before, "/opt/it's/veltrino", "Mit Veltrino senden");
    ASSERT_TRUE(after) << after.error();
    auto found = thunar_find_action(*after);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->name, "Mit Veltrino senden");
    // Inside single quotes the shell has no escape, so the quote in it's closes the text, adds \'
    // and opens it again.
    EXPECT_EQ((*found)->command, R"('/opt/it'\''s/veltrino' --send %F)");
    // The first and the last match are the same place, so the mark stands there no more than once;
    // a stale action left behind would make two.
    EXPECT_EQ(after->find("veltrino-send"), after->rfind("veltrino-send"));
    // Thunar offers an action only for the kinds of file listed in it and names that fit its
    // pattern, so one missing element would hide ours for those files.
    for (const char* part : {"<directories/>", "<audio-files/>", "<image-files/>", "<other-files/>",
                             "<text-files/>", "<video-files/>", "<patterns>*</patterns>"}) {
      EXPECT_NE(after->find(part), std::string::npos) << part;
    }
    if (!row.before.empty()) {
      EXPECT_NE(after->find("<name>Open Terminal &amp; Here</name>"), std::string::npos) << *after;
      EXPECT_NE(after->find("<!-- the user's note -->"), std::string::npos);
    }
    // Removing ours gives back what the user had.
    auto removed = thunar_without_action(*after);
    ASSERT_TRUE(removed);
    EXPECT_EQ(thunar_find_action(*removed).value(), std::nullopt);
    // Only this row began with the user's text alone. The last row already held our action, so its
    // starting text is not what a removal should give.
    if (row.before == kForeign) {
      EXPECT_EQ(*removed, kForeign);
    }
  }
}

// Thunar expands the command's %-codes before the shell splits it, so a percent sign in
// the program's path must come through doubled.
TEST(ThunarActions, TheCommandStartsTheProgramWithTheFilesAsThunarExpandsIt) {
  // The second name has a quote and a %F of its own; once put into the command, neither may be
  // read again as syntax.
  const std::vector<std::string> files = {"/home/u/a b.txt", "/home/u/it's 100%F.pdf"};
  for (const char* program : {"/usr/bin/veltrino", "/opt/100%/%F/veltrino", "/opt/%%f/veltrino", "/opt/it's/$HOME/veltrino",
                              R"(/opt/say "hi"\/veltrino)"}) {
    SCOPED_TRACE(program);
    auto after = thunar_with_action("", program, "x");
    ASSERT_TRUE(after);
    auto action = thunar_find_action(*after);
    ASSERT_TRUE(action && *action);
    // The program must come back as one argument whatever it contains, followed by --send and one
    // argument for each file.
    std::vector<std::string> expected = {program, "--send"};
    expected.insert(expected.end(), files.begin(), files.end());
    EXPECT_EQ(thunar_command_argv((*action)->command, files), expected) << (*action)->command;
  }
  struct Row {
    const char* command;
    std::optional<std::vector<std::string>> argv;
  };
  // %f takes the first file only, %% gives one sign, so %%d becomes %d, and the unknown %x
  // vanishes without leaving an empty argument. A percent sign at the very end stays, and an open
  // quote gives no arguments.
  const Row rows[] = {
      {"run %f %%d %x", std::vector<std::string>{"run", "/home/u/a b.txt", "%d"}},
      {"run 'open", std::nullopt},
      {"run %", std::vector<std::string>{"run", "%"}},
  };
  for (const Row& row : rows) EXPECT_EQ(thunar_command_argv(row.command, files), row.argv) << row.command;
}

TEST(ThunarActions, AFileThatDoesNotReadIsRefused) {
  // An element closed out of order, a wrong root and plain text. All three functions must return
  // an error; a search that merely found no action would hold an empty value and count as true
  // here.
  for (const char* broken : {"<actions><action></actions>", "<other/>", "not markup <"}) {
    EXPECT_FALSE(thunar_with_action(broken, "/p", "x")) << broken;
    EXPECT_FALSE(thunar_without_action(broken)) << broken;
    EXPECT_FALSE(thunar_find_action(broken)) << broken;
  }
}

}  // namespace
}  // namespace orb::gui::file_manager
