// The file-manager tasks in a fixture home: what each answers, what it writes and the
// log line it leaves; and the start's repair of stale entries.
#include "orb/gui/commands/fm_tasks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "orb/gui/file_manager/entry_text.h"
#include "orb/gui/file_manager/fm_entries.h"
#include "orb/gui/file_manager/fm_repair.h"
#include "orb/log/capture_sink.h"
#include "support/fm_home.h"

namespace orb::gui::commands {
namespace {

using file_manager::FileManagerKind;
using file_manager::FmEnvironment;
using file_manager::fm_paths_equal;

// Runs the tasks against a throwaway home and checks three traces: the returned report, the files
// on disk and the captured log lines. The fixture is built anew for each test, so a test starts
// with no entry and an empty log. Tests reach the disk state through env_, which the tasks also
// receive through context().
class FmTasks : public ::testing::Test {
 public:
  void SetUp() override { gui::test::make_program(home_.bin() / "nautilus"); }

  // The environment is handed over as a callback that copies env_ when it is called, so a task
  // sees the state at that moment. The callback holds the fixture's address and must not outlive
  // the test.
  FmContext context() {
    return {[this] { return file_manager::FmResult<FmEnvironment>(env_); }, std::nullopt};
  }

  // Reads the whole file as it is, so a trailing newline would show up in the comparison. A
  // missing file gives an empty string.
  std::string label_file() {
    std::ifstream in(file_manager::label_file_path(env_));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Must stay ahead of folder_ and env_: both are references into it, and members are initialised
  // in the order they are declared.
  gui::test::FmHome home_;
  orb::test::TempDir& folder_ = home_.folder;
  FmEnvironment& env_ = home_.env;
  log::ScopedCapture capture_;
};

// Compared as text, so member order counts. Against the absent report below, the state gains a
// scope and can_install and can_remove swap values.
constexpr const char* kNautilusInstalled =
    R"({"primary":"nautilus","managers":[{"kind":"nautilus","state":{"state":"installed","scope":"user"},)"
    R"("can_install":false,"can_remove":true,"running":false,"variant":"scripts"}]})";
constexpr const char* kNautilusAbsent =
    R"({"primary":"nautilus","managers":[{"kind":"nautilus","state":{"state":"not_installed"},)"
    R"("can_install":true,"can_remove":false,"running":false,"variant":"scripts"}]})";

// The steps build on one another: the relabel needs the installed entry, and the removal needs the
// label the relabel left.
TEST_F(FmTasks, InstallLabelsTheEntryInTheAskedLanguageAndAnswersTheFreshReport) {
  EXPECT_EQ(fm_status_task(context()), kNautilusAbsent);
  EXPECT_EQ(fm_install_task(context(), FileManagerKind::Nautilus, "de"), kNautilusInstalled);
  // The label file and the script's file name must carry the same words, so both are checked after
  // the install and again after the relabel.
  EXPECT_EQ(label_file(), "Mit Veltrino senden");
  EXPECT_TRUE(std::filesystem::exists(file_manager::nautilus_scripts_dir(env_) / "Mit Veltrino senden"));
  auto lines = capture_.find("file-manager entry installed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "veltrino::fm_integration");
  EXPECT_EQ(lines[0].field("manager"), "Nautilus");
  EXPECT_EQ(lines[0].field("action"), "install");

  // Relabel logs only a change.
  EXPECT_EQ(fm_relabel_task(context(), "de"), kNautilusInstalled);
  // The entry already carries the German label, so asking for "de" again answers the same report
  // and logs nothing.
  EXPECT_TRUE(capture_.find("file-manager entry relabelled").empty());
  EXPECT_EQ(fm_relabel_task(context(), "fr"), kNautilusInstalled);
  // Asking for "fr" gives the English label, while the log line below still records the language
  // that was asked for.
  EXPECT_EQ(label_file(), "Send with Veltrino");
  EXPECT_TRUE(std::filesystem::exists(file_manager::nautilus_scripts_dir(env_) / "Send with Veltrino"));
  ASSERT_EQ(capture_.find("file-manager entry relabelled").size(), 1u);
  EXPECT_EQ(capture_.find("file-manager entry relabelled")[0].field("language"), "fr");

  // Removal keeps the label.
  EXPECT_EQ(fm_remove_task(context(), FileManagerKind::Nautilus), kNautilusAbsent);
  EXPECT_EQ(label_file(), "Send with Veltrino");
  EXPECT_EQ(capture_.find("file-manager entry removed").size(), 1u);
}

// An install holds the lock while it writes; a status asked meanwhile answers after it,
// with the entry in place.
TEST_F(FmTasks, AStatusAskedDuringAnInstallAnswersWhatTheInstallLeft) {
  // Taken before the other thread starts, so the status cannot get in first.
  std::unique_lock install(fm_lock());
  // Tells this thread that the other one is running. It fires just before the status call, not
  // inside it, which is why the pause below is still needed.
  std::promise<void> asking;
  auto status = std::async(std::launch::async, [this, &asking] {
    asking.set_value();
    return fm_status_task(context());
  });
  asking.get_future().wait();
  // Time for a status that does not wait for the lock to answer before the entry exists.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(file_manager::install_entry(env_, FileManagerKind::Nautilus, "Send with Veltrino"));
  // Has to come before status.get(): the status waits for this lock, so waiting for its answer
  // while holding it would never end.
  install.unlock();
  EXPECT_EQ(status.get(), kNautilusInstalled);
}

TEST_F(FmTasks, KindsThisDesktopHasNoEntryForAreRefusedWithoutWritingAnything) {
  const std::string unsupported = "this file manager is not supported here";
  for (FileManagerKind kind : {FileManagerKind::Finder, FileManagerKind::Explorer}) {
    EXPECT_EQ(fm_install_task(context(), kind, "de"), tl::unexpected(unsupported));
    EXPECT_EQ(fm_remove_task(context(), kind), tl::unexpected(unsupported));
  }
  for (FileManagerKind kind : {FileManagerKind::Nautilus, FileManagerKind::Explorer}) {
    EXPECT_EQ(fm_install_package_task(kind), tl::unexpected(unsupported));
  }
  // The fixture does not create the home folder, so its absence shows that the refused calls made
  // no directories either.
  EXPECT_FALSE(std::filesystem::exists(env_.home));
  // One line for Finder and one for Explorer; the refused removals do not add to this message.
  EXPECT_EQ(capture_.find("file-manager entry install failed").size(), 2u);
  EXPECT_EQ(capture_.find("file-manager package install failed")[1].field("manager"), "Explorer");
  // The module makes the Nautilus entry the system's.
  std::ofstream(*file_manager::nautilus_module_path(env_)) << "";
  // Removal is refused here for a different reason than above: the kind is supported, but the
  // entry belongs to the package.
  EXPECT_EQ(fm_remove_task(context(), FileManagerKind::Nautilus),
            tl::unexpected(std::string("installed with the Veltrino package; it is removed when the app is uninstalled")));
  // An environment that cannot be built ends the task before any report is made, and the error's
  // own text, with its "file error: " prefix, becomes the answer.
  FmContext homeless{[] {
                       return file_manager::FmResult<FmEnvironment>(
                           tl::unexpected(file_manager::FileManagerError::file("no home directory")));
                     },
                     std::nullopt};
  EXPECT_EQ(fm_status_task(homeless), tl::unexpected(std::string("file error: no home directory")));
}

TEST_F(FmTasks, TheStartsRepairMendsEachStaleEntryAndNeverAddsOne) {
  using K = FileManagerKind;
  struct Row {
    const char* name;
    std::function<void(FmTasks&)> arrange;
    const char* action;  // the repair logged, or none
    bool script_left;
  };
  // Makes an arrange step that installs an entry pointing at the given program. Only the program
  // differs in the copied environment, so the entry lands in the same home that the repair will
  // look at.
  auto installed_for = [](std::filesystem::path program) {
    return [program](FmTasks& t) {
      FmEnvironment other = t.env_;
      other.program = program;
      ASSERT_TRUE(file_manager::install_entry(other, K::Nautilus, "Send with Veltrino"));
    };
  };
  // A trailing slash still counts as the same program, but a difference in letter case does not:
  // "VELTRINO" is rewritten. With the module present the script is removed rather than mended.
  const Row rows[] = {
      {"nothing installed", [](FmTasks&) {}, nullptr, false},
      {"current", [&](FmTasks& t) { installed_for(t.env_.program)(t); }, nullptr, true},
      {"current with a trailing slash", [&](FmTasks& t) { installed_for(t.env_.program.string() + "/")(t); }, nullptr,
       true},
      {"moved program", [&](FmTasks& t) { installed_for(t.folder_.path() / "old" / "veltrino")(t); },
       "rewrite_stale_path", true},
      {"other case", [&](FmTasks& t) { installed_for(t.folder_.path() / "VELTRINO")(t); }, "rewrite_stale_path", true},
      {"exec bit lost",
       [&](FmTasks& t) {
         installed_for(t.env_.program)(t);
         // Leaves the path correct and takes away only the execute permission, so the mode alone
         // must trigger the rewrite.
         chmod((file_manager::nautilus_scripts_dir(t.env_) / "Send with Veltrino").c_str(), 0644);
       },
       "rewrite_stale_path", true},
      {"module present",
       [&](FmTasks& t) {
         installed_for(t.env_.program)(t);
         std::ofstream(*file_manager::nautilus_module_path(t.env_)) << "";
       },
       "upgrade_to_top_level", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture, so the entry, the module file and the captured log are all
    // cleared before the next row is arranged. A module left behind would turn a later row into an
    // upgrade.
    std::filesystem::remove_all(env_.home);
    std::filesystem::remove(*file_manager::nautilus_module_path(env_));
    capture_.clear();
    row.arrange(*this);
    fm_repair_task_body(context());
    auto lines = capture_.find("file-manager entry repaired");
    ASSERT_EQ(lines.size(), row.action ? 1u : 0u);
    if (row.action) {
      EXPECT_EQ(lines[0].target, "veltrino::fm_integration::linux");
      EXPECT_EQ(lines[0].field("action"), row.action);
      EXPECT_EQ(lines[0].field("manager"), "Nautilus");
    }
    // The result has two layers: the outer one says whether reading worked, the inner one whether
    // there is an entry. A missing script is therefore a successful read with nothing inside.
    auto entry = file_manager::read_entry(env_, K::Nautilus);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->has_value(), row.script_left);
    if (row.script_left) {
      // Compared as paths, not as strings, because the trailing-slash row is left unrepaired and
      // may keep its slash.
      EXPECT_TRUE(fm_paths_equal((*entry)->program->string(), env_.program.string()));
      EXPECT_TRUE((*entry)->has_send && (*entry)->mode_ok);
    }
    EXPECT_TRUE(capture_.find("file-manager entry repair failed").empty());
  }
}

}  // namespace
}  // namespace orb::gui::commands
