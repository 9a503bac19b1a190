// Install, relabel and removal of the user entries in a fixture home, and the label
// that names a script file.
#include "orb/gui/file_manager/fm_entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/fm_home.h"

namespace orb::gui::file_manager {
namespace {

// A label file edited by hand may hold Latin-1 or control bytes; Thunar's actions file,
// markup in UTF-8, would not read at all with one of them in our action's name.
TEST(FmEntries, ALabelNamesAFileInsideTheScriptsFolderOnlyAndReadsAsText) {
  // Leading dots go, a slash becomes U+2215, control bytes are dropped and a byte that is not
  // UTF-8 becomes U+FFFD. So "../x" keeps only its slash, changed, and the x, while "..", the
  // empty label and a lone escape byte leave nothing and take the fallback.
  const std::pair<const char*, const char*> rows[] = {
      {"Send with Veltrino", "Send with Veltrino"},
      {"../x", "\u2215x"},
      {"a/b", "a\u2215b"},
      {"...hidden", "hidden"},
      {"..", "Send with Veltrino"},
      {"", "Send with Veltrino"},
      {"Mit Veltrino senden", "Mit Veltrino senden"},
      {"Senden \xe4", "Senden \uFFFD"},
      {"a\nb\tc\x7f\x01", "abc"},
      {"\x1b", "Send with Veltrino"},
  };
  for (const auto& [label, safe] : rows) EXPECT_EQ(safe_entry_label(label, "Send with Veltrino"), safe) << label;
}

// env_ refers into home_, so home_ has to be declared first. The fixture is built anew for each
// test, so no entry carries over from one to the next.
class FmEntriesHome : public ::testing::Test {
 protected:
  gui::test::FmHome home_;
  FmEnvironment& env_ = home_.env;
};

TEST_F(FmEntriesHome, RelabelRenamesTheScriptAndRewritesTheMenusAndSaysWhetherAnythingChanged) {
  using K = FileManagerKind;
  for (K kind : {K::Nautilus, K::Dolphin, K::Thunar}) ASSERT_TRUE(install_entry(env_, kind, "Send with Veltrino"));
  // The label is the one just installed, so there is nothing to change.
  EXPECT_EQ(relabel_entries(env_, "Send with Veltrino"), false);
  EXPECT_EQ(relabel_entries(env_, "Mit Veltrino senden"), true);
  for (K kind : {K::Nautilus, K::Dolphin, K::Thunar}) {
    auto entry = read_entry(env_, kind);
    // Two questions in one: the outer value says the read worked, the inner one that an entry was
    // found. Both must hold before the label is read.
    ASSERT_TRUE(entry && *entry) << file_manager_kind_name(kind);
    EXPECT_EQ((*entry)->label, "Mit Veltrino senden") << file_manager_kind_name(kind);
    EXPECT_TRUE(entry_works(**entry)) << file_manager_kind_name(kind);
  }
  EXPECT_TRUE(std::filesystem::exists(nautilus_scripts_dir(env_) / "Mit Veltrino senden"));
  // Nautilus shows a script under its file name, so a new label means a new file; if the old one
  // stayed, the menu would offer both.
  EXPECT_FALSE(std::filesystem::exists(nautilus_scripts_dir(env_) / "Send with Veltrino"));
}

TEST_F(FmEntriesHome, RemovalTakesOnlyOurEntryAndRemovingNothingSucceeds) {
  using K = FileManagerKind;
  std::filesystem::create_directories(nautilus_scripts_dir(env_));
  // A script of the user's in the same folder as ours; it must still be there after ours has been
  // removed.
  std::ofstream(nautilus_scripts_dir(env_) / "mine") << "#!/bin/sh\necho mine\n";
  for (K kind : {K::Nautilus, K::Dolphin, K::Thunar}) {
    SCOPED_TRACE(file_manager_kind_name(kind));
    // Nothing is installed for this kind yet, so this is the removal that finds no entry and still
    // succeeds.
    EXPECT_TRUE(remove_entry(env_, kind));
    ASSERT_TRUE(install_entry(env_, kind, "Send with Veltrino"));
    ASSERT_TRUE(remove_entry(env_, kind));
    // value() throws on an error, so this asks for a read that works and finds nothing, not merely
    // one that fails.
    EXPECT_EQ(read_entry(env_, kind).value(), std::nullopt);
  }
  EXPECT_TRUE(std::filesystem::exists(nautilus_scripts_dir(env_) / "mine"));
  for (K kind : {K::Finder, K::Explorer}) {
    EXPECT_EQ(install_entry(env_, kind, "x"), tl::unexpected(FileManagerError::unsupported()));
    EXPECT_EQ(remove_entry(env_, kind), tl::unexpected(FileManagerError::unsupported()));
  }
}

TEST_F(FmEntriesHome, AnUnreadableThunarFileIsNamedAndLeftAsItWas) {
  std::filesystem::create_directories(thunar_actions_path(env_).parent_path());
  // Both elements are left open, so the text is not well-formed markup.
  std::ofstream(thunar_actions_path(env_)) << "<actions><action>";
  auto installed = install_entry(env_, FileManagerKind::Thunar, "x");
  ASSERT_FALSE(installed);
  const std::string text = file_manager_error_message(installed.error());
  // A search from the end limited to position 0 matches only at the start. The reason in the
  // brackets is left open, so its wording may change.
  EXPECT_EQ(text.rfind("cannot read Thunar's actions in " + thunar_actions_path(env_).string() + " (", 0), 0u) << text;
  std::ifstream in(thunar_actions_path(env_));
  // Writing a fresh file in place of one that cannot be read would lose whatever actions the user
  // had in it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<actions><action>");
}

}  // namespace
}  // namespace orb::gui::file_manager
