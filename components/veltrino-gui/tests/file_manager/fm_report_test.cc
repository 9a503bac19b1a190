// The report read from a fixture home: each file manager with no entry, a working one,
// one whose program has gone and one a user has edited, the system's module, and which
// file manager is the desktop's.
#include "orb/gui/file_manager/fm_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "orb/gui/file_manager/fm_entries.h"
#include "support/fm_home.h"

namespace orb::gui::file_manager {
namespace {

using gui::test::make_program;

// A file that cannot be opened reads as an empty text, not as an error.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The parent folder must exist already, because a stream creates no
// folders and its failure would go unnoticed here.
void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// Changes the first match only. The text to be replaced must be there: otherwise the entry would
// stay as installed, and a row meant to test an edited entry would test a valid one.
void replace(const std::filesystem::path& path, const std::string& from, const std::string& to) {
  std::string text = read(path);
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " in " << text;
  write(path, text.replace(at, from.size(), to));
}

// The members are public because the arrange functions in the table reach them through an
// FmReport&. Each test body belongs to a class derived from this one, and protected members could
// not be used there through a reference to the base.
class FmReport : public ::testing::Test {
 public:

  // Takes a new report on each call, so it sees what the test has just changed on disk. A kind
  // missing from the report is a failure of its own, and the default status returned after it only
  // lets the caller finish.
  FileManagerStatus status_of(FileManagerKind kind) {
    auto report = fm_linux_status(env_);
    EXPECT_TRUE(report) << (report ? "" : file_manager_error_message(report.error()));
    for (const auto& status : report->managers) {
      if (status.kind == kind) return status;
    }
    ADD_FAILURE() << "no status for " << file_manager_kind_name(kind);
    return {};
  }

  // The two references below point into this member, so it has to stay ahead of them.
  gui::test::FmHome home_;
  orb::test::TempDir& folder_ = home_.folder;
  FmEnvironment& env_ = home_.env;
};

TEST_F(FmReport, EachKindIsInstalledOnlyWhileItsEntryStartsTheProgramWithSend) {
  const auto installed = FileManagerState::installed(FileManagerScope::User);
  const auto absent = FileManagerState::not_installed();
  struct Row {
    FileManagerKind kind;
    const char* fixture;
    // Runs after the home has been emptied and the file manager's program made, and before the
    // status is read.
    std::function<void(FmReport&)> arrange;
    FileManagerState state;
  };
  auto install = [](FileManagerKind kind) {
    return [kind](FmReport& t) { ASSERT_TRUE(install_entry(t.env_, kind, "Send with Veltrino")); };
  };
  // Installs through a copy of the environment that differs only in its program, a path where
  // nothing exists. The entry is thus well formed and lies where t.env_ looks for it; only the
  // program it starts is missing.
  auto stale = [](FileManagerKind kind) {
    return [kind](FmReport& t) {
      FmEnvironment moved = t.env_;
      moved.program = t.folder_.path() / "gone" / "veltrino";
      ASSERT_TRUE(install_entry(moved, kind, "Send with Veltrino"));
    };
  };
  using K = FileManagerKind;
  const Row rows[] = {
      {K::Nautilus, "none", [](FmReport&) {}, absent},
      {K::Nautilus, "valid", install(K::Nautilus), installed},
      {K::Nautilus, "stale", stale(K::Nautilus), absent},
      {K::Nautilus, "hand-edited",
       [](FmReport& t) {
         ASSERT_TRUE(install_entry(t.env_, K::Nautilus, "Send with Veltrino"));
         // The script still starts a program that exists, but without --send, and that is enough
         // for it not to count as ours in working order.
         replace(nautilus_scripts_dir(t.env_) / "Send with Veltrino", " --send", "");
       },
       absent},
      {K::Dolphin, "none", [](FmReport&) {}, absent},
      {K::Dolphin, "valid", install(K::Dolphin), installed},
      {K::Dolphin, "stale", stale(K::Dolphin), absent},
      {K::Dolphin, "hand-edited: no exec bit",
       [](FmReport& t) {
         ASSERT_TRUE(install_entry(t.env_, K::Dolphin, "Send with Veltrino"));
         // The text stays exactly as installed. Only the mode changes, so this row fails if the
         // check looks at the content alone.
         chmod(dolphin_service_menu_path(t.env_).c_str(), 0644);
       },
       absent},
      {K::Thunar, "none", [](FmReport&) {}, absent},
      {K::Thunar, "valid", install(K::Thunar), installed},
      {K::Thunar, "stale", stale(K::Thunar), absent},
      {K::Thunar, "hand-edited",
       [](FmReport& t) {
         ASSERT_TRUE(install_entry(t.env_, K::Thunar, "Send with Veltrino"));
         replace(thunar_actions_path(t.env_), " --send %F", " %F");
       },
       absent},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(file_manager_kind_name(row.kind)) + ": " + row.fixture);
    // The rows share one fixture, so the entries and programs of the row before have to go first;
    // a leftover entry would turn a "none" row into an installed one.
    std::filesystem::remove_all(env_.home);
    std::filesystem::remove_all(folder_.path() / "bin");
    // With its program present the file manager is listed even when it has no entry, which the
    // "none" rows depend on.
    make_program(folder_.path() / "bin" / std::string(file_manager_kind_name(row.kind)));
    row.arrange(*this);
    const bool works = row.state == installed;
    // The two flags are opposites here: a working entry can be removed and not installed, and
    // anything else, a stale or edited entry included, can be installed and not removed. Nautilus
    // has the variant "scripts" in either case.
    FileManagerStatus expected{row.kind, row.state, !works, works, false,
                               row.kind == K::Nautilus ? std::optional<std::string>("scripts") : std::nullopt};
    EXPECT_EQ(status_of(row.kind), expected);
  }
}

TEST_F(FmReport, AFileManagerThatIsNeitherInstalledNorHoldsOurEntryIsLeftOut) {
  auto report = fm_linux_status(env_);
  ASSERT_TRUE(report);
  // Equal to a default report: no managers and no primary.
  EXPECT_EQ(*report, FileManagerReport{});
  // An entry alone brings its file manager in.
  ASSERT_TRUE(install_entry(env_, FileManagerKind::Thunar, "x"));
  report = fm_linux_status(env_);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->managers.size(), 1u);
  EXPECT_EQ(report->managers[0].kind, FileManagerKind::Thunar);
  EXPECT_EQ(report->primary, FileManagerKind::Thunar);
}

TEST_F(FmReport, TheSystemsModuleIsAnEntryOfTheSystemThatTheProgramNeitherAddsNorRemoves) {
  make_program(folder_.path() / "bin" / "nautilus");
  // An empty file will do, so the module counts by being there and not by what it holds.
  write(*nautilus_module_path(env_), "");
  EXPECT_EQ(status_of(FileManagerKind::Nautilus),
            (FileManagerStatus{FileManagerKind::Nautilus, FileManagerState::installed(FileManagerScope::System), false,
                               false, false, "extension"}));
  // Removing an entry that is not there succeeds, so the refusal shows that the module was noticed
  // and is not taken for a missing entry.
  EXPECT_EQ(remove_entry(env_, FileManagerKind::Nautilus), tl::unexpected(FileManagerError::package_owned()));
}

TEST_F(FmReport, ARunningFileManagerIsAProcessOfOursWithItsCommandName) {
  make_program(folder_.path() / "bin" / "thunar");
  std::filesystem::create_directories(env_.proc / "4242");
  // The kernel ends comm with a newline, so the name has to be compared without it. The process is
  // called Thunar with a capital, unlike the program in bin.
  write(env_.proc / "4242" / "comm", "Thunar\n");
  // Process folders have numbers for names. This one does not, so the nautilus in it must not
  // count as running.
  std::filesystem::create_directories(env_.proc / "self-like");
  write(env_.proc / "self-like" / "comm", "nautilus\n");
  EXPECT_TRUE(file_manager_running(env_, FileManagerKind::Thunar));
  EXPECT_FALSE(file_manager_running(env_, FileManagerKind::Nautilus));
  EXPECT_TRUE(status_of(FileManagerKind::Thunar).running);
}

TEST(FmPrimary, TheDesktopNamesItsFileManagerElseTheFolderHandlerDoes) {
  struct Row {
    const char* desktop;
    const char* handler;
    std::optional<FileManagerKind> primary;
  };
  // The desktop is a list separated by colons, and any part may match: Budgie:GNOME gives Nautilus
  // by its second. A desktop that is known wins over the folder handler, as in the XFCE row; LXQt
  // names none, so the handler decides. Names match by exact case, so "gnome" with no handler
  // gives nothing.
  const Row rows[] = {
      {"GNOME", "", FileManagerKind::Nautilus},
      {"ubuntu:GNOME", "", FileManagerKind::Nautilus},
      {"Budgie:GNOME", "", FileManagerKind::Nautilus},
      {"Unity", "thunar.desktop", FileManagerKind::Nautilus},
      {"KDE", "", FileManagerKind::Dolphin},
      {"XFCE", "org.gnome.Nautilus.desktop", FileManagerKind::Thunar},
      {"LXQt", "org.kde.dolphin.desktop", FileManagerKind::Dolphin},
      {"", "Thunar-folder-handler.desktop", FileManagerKind::Thunar},
      {"gnome", "", std::nullopt},
      {"", "pcmanfm.desktop", std::nullopt},
  };
  for (const Row& row : rows) {
    // Only the two fields that decide are set, so the choice is tested without a fixture home.
    FmEnvironment env;
    env.current_desktop = row.desktop;
    env.directory_handler = row.handler;
    EXPECT_EQ(desktop_file_manager(env), row.primary) << row.desktop << " / " << row.handler;
  }
}

}  // namespace
}  // namespace orb::gui::file_manager
