// The entries' texts: a program path with characters that mean something to a shell or
// to a desktop entry reader comes back whole, and a script really starts it so.
#include "orb/gui/file_manager/entry_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/netns_child.h"
#include "support/temp_dir.h"

namespace orb::gui::file_manager {
namespace {

// Shared by the Exec round trip and the script run below, so a path added here is tried against
// both the desktop entry quoting and the shell quoting.
const char* const kAwkwardPaths[] = {
    "/usr/bin/veltrino",
    "/home/a b/veltrino",
    R"(/opt/say "hi"/veltrino)",
    "/opt/$HOME/`id`/veltrino",
    "/opt/100%/%F/veltrino",
    R"(/opt/back\slash\\two/veltrino)",
    "/opt/it's/veltrino",
    " leading blank/veltrino",
};

TEST(EntryText, ExecArgumentsAreQuotedByTheDesktopEntryRules) {
  const std::pair<const char*, const char*> rows[] = {
      {"/usr/bin/veltrino", R"("/usr/bin/veltrino")"},
      {R"(/a "b"/c)", R"("/a \"b\"/c")"},
      {"/a/$x/`y`", R"("/a/\$x/\`y\`")"},
      {R"(/a\b)", R"("/a\\b")"},
      {"/a/50%", R"("/a/50%%")"},
  };
  for (const auto& [path, quoted] : rows) EXPECT_EQ(desktop_exec_argument(path), quoted) << path;
  // In the file, the string escapes come on top: one backslash is written as four.
  EXPECT_EQ(desktop_string_value(desktop_exec_argument(R"(/a\b)")), R"("/a\\\\b")");
  // A leading blank is written \s because readers skip blanks after the equals sign; a plain one
  // would be lost.
  EXPECT_EQ(desktop_string_value(" x\ty\n"), R"(\sx\ty\n)");
}

TEST(EntryText, ExecLinesReadBackIntoTheirArguments) {
  for (const char* path : kAwkwardPaths) {
    // The split has to undo both layers and still tell a literal percent from a field code:
    // /opt/100%/%F/veltrino is written with %% twice and comes back with single signs, while the
    // %F after --send was never doubled and stays as it is.
    const std::string value = desktop_string_value(desktop_exec_argument(path) + " --send %F");
    EXPECT_EQ(desktop_exec_split(value), (std::vector<std::string>{path, "--send", "%F"})) << value;
  }
  // Runs of blanks separate words without making empty ones. An unclosed quote or a backslash with
  // nothing after it gives no list at all, not the words read so far.
  const std::pair<const char*, std::optional<std::vector<std::string>>> rows[] = {
      {"veltrino --send %F", std::vector<std::string>{"veltrino", "--send", "%F"}},
      {R"(  "/a b"   x  )", std::vector<std::string>{"/a b", "x"}},
      {R"("/a b)", std::nullopt},
      {R"(x\)", std::nullopt},
  };
  for (const auto& [value, split] : rows) EXPECT_EQ(desktop_exec_split(value), split) << value;
}

TEST(EntryText, TheServiceMenuNamesItsActionAndStartsTheProgramWithTheFiles) {
  // Only the program is quoted; %F stands outside the quotes, since a field code inside a quoted
  // argument is not reliably expanded.
  EXPECT_EQ(dolphin_service_menu_text("/opt/a b/veltrino", "Mit Veltrino senden"),
            "[Desktop Entry]\n"
            "Type=Service\n"
            "MimeType=application/octet-stream;inode/directory;\n"
            "Actions=veltrinoSend;\n"
            "X-KDE-Priority=TopLevel\n"
            "\n"
            "[Desktop Action veltrinoSend]\n"
            "Name=Mit Veltrino senden\n"
            "Icon=veltrino\n"
            "Exec=\"/opt/a b/veltrino\" --send %F\n");
}

// The script run by the shell, with a recording program at each awkward path.
TEST(EntryText, TheScriptHandsItsArgumentsToTheProgramUntouched) {
  orb::test::TempDir folder("veltrino-script");
  const auto shell = orb::test::system_program("sh");
  ASSERT_TRUE(shell);
  for (const char* path : kAwkwardPaths) {
    // The "p" makes the path relative. Joined as it is, an absolute path such as /usr/bin/veltrino
    // would replace the temporary folder, and the test would write to the real one.
    const std::filesystem::path program = folder.path() / ("p" + std::string(path));
    std::filesystem::create_directories(program.parent_path());
    const auto record = folder.path() / "argv";
    // The program writes its own path and then each argument on a line of its own. The record is
    // the same file for every path, but its first line names the program, so a record left by an
    // earlier path cannot pass for this one. The stream is a temporary and closes with the
    // statement, before the program is run.
    std::ofstream(program) << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                           << record.string() << "'\n";
    chmod(program.c_str(), 0755);
    const auto script = folder.path() / "script";
    std::ofstream(script) << nautilus_script_text(program.string());
    orb::test::SpawnOptions options;
    options.program = *shell;
    // A script that let the shell read its arguments a second time would split "a b.txt" and
    // expand $x.
    options.args = {script.string(), "a b.txt", "ü&^.pdf", "$x", "dir"};
    auto ran = orb::test::NetnsChild::run(options);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(orb::test::read_text_file(record),
              program.string() + "\n--send\na b.txt\nü&^.pdf\n$x\ndir\n") << path;
  }
}

}  // namespace
}  // namespace orb::gui::file_manager
