// The settings readers' exact-text rules, the default save folder's fallbacks and the
// XDG user-directory file, on a real identity.db.
#include "orb/runtime/runtime_settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace orb::runtime {
namespace {

// These tests pin down how stored setting texts, environment values and user-directory entries
// become the values the runtime works with. The fixture opens a new identity.db in its own
// temporary folder for each test, writes texts through the store and reads them back through the
// settings readers. One test closes the store midway so that a reader can open the same database
// by folder. The remaining tests need no database: they pass a lookup, an environment or a text
// straight to the function under test.
class RuntimeSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = identity::identity_store_open(dir / "identity.db");
    ASSERT_TRUE(opened);
    store.emplace(std::move(*opened));
  }
  // A failed assertion here returns from this helper only, so the calling test is marked as failed
  // but goes on.
  void store_setting(std::string_view key, std::string_view value) {
    ASSERT_TRUE(identity::identity_store_set_setting(*store, key, value));
  }

  // Declared before the store because members are destroyed in reverse order: the database is
  // closed before its folder goes away.
  orb::test::TempDir dir{"orb-settings"};
  std::optional<identity::IdentityStore> store;
};

TEST_F(RuntimeSettingsTest, AbsentSettingsGiveTheirDefaults) {
  EXPECT_EQ(settings_visibility(*store), std::nullopt);
  EXPECT_TRUE(settings_ble_discovery(*store));
  EXPECT_FALSE(settings_everyone_is_temporary(*store));
  EXPECT_TRUE(settings_auto_send_diagnostics(*store));
}

// Each text is written under all four keys, so one row shows how every reader treats it. Bluetooth
// discovery and diagnostics are on unless the text is exactly "false", while the temporary flag is
// off unless it is exactly "true". "False" therefore leaves discovery on, and "1" leaves the flag
// off.
TEST_F(RuntimeSettingsTest, StoredTextsAreComparedExactly) {
  const struct {
    std::string value;
    std::optional<std::string> visibility;
    bool ble;
    bool temporary;
    bool diagnostics;
  } cases[] = {
      {"everyone", "everyone", true, false, true},
      {"contacts_only", "contacts_only", true, false, true},
      {"none", "none", true, false, true},
      {"Everyone", std::nullopt, true, false, true},
      {" none", std::nullopt, true, false, true},
      {"false", std::nullopt, false, false, false},
      {"False", std::nullopt, true, false, true},
      {"0", std::nullopt, true, false, true},
      {"true", std::nullopt, true, true, true},
      {"1", std::nullopt, true, false, true},
      {"yes", std::nullopt, true, false, true},
      {"", std::nullopt, true, false, true},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.value);
    for (const auto key :
         {"visibility", "ble_discovery", "everyone_is_temporary", "auto_send_diagnostics"}) {
      store_setting(key, entry.value);
    }
    EXPECT_EQ(settings_visibility(*store), entry.visibility);
    EXPECT_EQ(settings_ble_discovery(*store), entry.ble);
    EXPECT_EQ(settings_everyone_is_temporary(*store), entry.temporary);
    EXPECT_EQ(settings_auto_send_diagnostics(*store), entry.diagnostics);
  }
}

TEST_F(RuntimeSettingsTest, TheSaveFolderIsTheStoredTextOrTheDefault) {
  // The first function gives the profile folder and the second the downloads folder, so the
  // default here is /data/dl.
  const DownloadsFolderLookup lookup{[] { return std::filesystem::path("/home/ada"); },
                                     [] { return std::filesystem::path("/data/dl"); }};
  EXPECT_EQ(settings_save_dir(*store, lookup), std::filesystem::path("/data/dl"));
  // An empty text still counts as stored: it gives an empty path and not the default.
  store_setting("save_dir", "");
  EXPECT_EQ(settings_save_dir(*store, lookup), std::filesystem::path(""));
  store_setting("save_dir", " /x ");
  EXPECT_EQ(settings_save_dir(*store, lookup), std::filesystem::path(" /x "));
  // Closes the fixture's handle first, since the next call is given only the folder and opens the
  // database itself. Getting " /x " again shows that the text was really saved, with its spaces.
  store.reset();
  EXPECT_EQ(settings_open_save_dir(dir.path(), lookup), std::filesystem::path(" /x "));
}

TEST(DefaultSaveDir, FallsBackStepByStep) {
  using Folder = std::function<std::optional<std::filesystem::path>()>;
  const Folder none = [] { return std::nullopt; };
  const Folder home = [] { return std::filesystem::path("/home/ada"); };
  const Folder moved = [] { return std::filesystem::path("/data/dl"); };
  EXPECT_EQ(default_save_dir({home, moved}), std::filesystem::path("/data/dl"));
  EXPECT_EQ(default_save_dir({home, none}), std::filesystem::path("/home/ada/Downloads"));
  // Without a profile folder the downloads answer is not used even though there is one, and the
  // result is the relative path "Downloads".
  EXPECT_EQ(default_save_dir({none, moved}), std::filesystem::path("Downloads"));
}

// $XDG_CONFIG_HOME (absolute) over $HOME/.config for the user-directory file; the
// profile is $HOME.
TEST(SystemDownloadsLookup, FindsTheUserDirectoryFileFromTheEnvironment) {
  const orb::test::TempDir dir{"orb-downloads"};
  const auto home = dir.path() / "home";
  const auto config = dir.path() / "config";
  std::filesystem::create_directories(home / ".config");
  std::filesystem::create_directories(config);
  // The two files name different folders, so the result tells which one was read. Each stream is a
  // temporary that closes at the end of its statement, so the text is on disk before the lookup
  // runs.
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/FromHome\"\n";
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/FromConfig\"\n";
  // A relative config path is ignored and $HOME/.config is used instead. An absolute one that
  // holds no file gives no folder at all, with no second try under $HOME.
  const struct {
    std::optional<std::string> xdg_config_home;
    std::optional<std::filesystem::path> downloads;
  } cases[] = {
      {config.native(), home / "FromConfig"},
      {std::nullopt, home / "FromHome"},
      {"relative/config", home / "FromHome"},
      {(dir.path() / "missing").native(), std::nullopt},
  };
  for (const auto& c : cases) {
    proto::PathsEnvironment environment;
    environment.home = home.native();
    environment.xdg_config_home = c.xdg_config_home;
    const auto lookup = system_downloads_lookup(environment);
    EXPECT_EQ(lookup.profile(), home);
    EXPECT_EQ(lookup.downloads(), c.downloads) << c.xdg_config_home.value_or("unset");
  }
}

TEST(XdgUserDir, ReadsTheDownloadEntry) {
  const std::filesystem::path home = "/home/ada";
  // The last matching entry wins, so "a" followed by "b" gives /home/ada/b. $HOME counts only as a
  // whole path component, which is why $HOMEWORK/dl gives nothing, and a missing final newline
  // does no harm.
  const struct {
    std::string text;
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/ada/Downloads"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       "/home/ada/Téléchargements"},
      {"XDG_DOWNLOAD_DIR=\"/mnt/big/dl\"", "/mnt/big/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},  // the home folder itself: switched off
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEWORK/dl\"\n", std::nullopt},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/ada/b"},
      {"", std::nullopt},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.text);
    EXPECT_EQ(xdg_user_dir_from(entry.text, "DOWNLOAD", home), entry.expected);
  }
}

TEST(OfferDeadline, TransferTimeoutTakesTheGraceOrFallsBackTo150) {
  // The grace is 120 seconds: 45 gives 165 and 300 gives 420. The largest accepted value is
  // 18446744073709551495, because adding 120 reaches exactly the 64-bit maximum; one more would
  // overflow and gives 150. Surrounding whitespace is trimmed, Unicode spaces included, but a
  // space between digits is refused, and zero counts as no usable value.
  const struct {
    std::optional<std::string> stored;
    std::uint64_t seconds;
  } cases[] = {
      {std::nullopt, 150},
      {"30", 150},
      {" 45 ", 165},
      {"\u00a045\u3000", 165},
      {"+10", 130},
      {"300", 420},
      {"18446744073709551495", 18446744073709551615ULL},
      {"0", 150},
      {"+0", 150},
      {"-5", 150},
      {"1e3", 150},
      {"", 150},
      {"+", 150},
      {"-", 150},
      {"++5", 150},
      {"4 5", 150},
      {"18446744073709551496", 150},
      {"18446744073709551615", 150},
      {"18446744073709551616", 150},
      {"\xff", 150},
  };
  for (const auto& c : cases) {
    // The placeholder keeps the row without a stored value apart from the row with an empty text
    // in a failure message.
    SCOPED_TRACE(c.stored.value_or("(none)"));
    EXPECT_EQ(offer_deadline_secs_from_setting(c.stored), c.seconds);
  }
}

}  // namespace
}  // namespace orb::runtime
