// The file managers' entries as the page manages them on a test desktop: installed in
// German, relabelled, removed, with the report the page gets each time; and each entry
// started the way its file manager starts it hands the files to the running program as
// one "share-files" with absolute paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/desktop_rig.h"
#include "support/fm_launch.h"
#include "support/gui_process.h"

namespace orb::gui {
namespace {

using orb::test::GuiProcess;
using orb::test::TestDesktop;

std::string installed(const char* kind, const char* variant = nullptr) {
  return std::string(R"({"kind":")") + kind + R"(","state":{"state":"installed","scope":"user"},)" +
         R"("can_install":false,"can_remove":true,"running":false,"variant":)" +
         (variant ? "\"" + std::string(variant) + "\"" : "null") + "}";
}

// A test desktop whose folder handler is the test's own, and a PATH folder with no file
// manager in it: what the program reports is the same whatever the machine has installed.
class GuiFileManager : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestDesktop::start();
    ASSERT_TRUE(started) << started.error();
    desktop = std::move(*started);
    orb::test::own_folder_handler(desktop->data_home(), desktop->config_home());
    bin = desktop->folder() / "empty-bin";
    std::filesystem::create_directories(bin);
  }

  std::unique_ptr<TestDesktop> desktop;
  std::filesystem::path bin;
};

TEST_F(GuiFileManager, EntriesInstalledFromThePageHandTheirFilesToTheRunningProgram) {
  const auto program = orb::test::place_program(VELTRINO_GUI_PATH, desktop->folder() / "alone");
  const auto files = desktop->folder() / "files";
  std::filesystem::create_directories(files);
  auto gui_started = GuiProcess::start(*desktop, program, {}, {{"PATH", bin.string()}}, files);
  ASSERT_TRUE(gui_started) << gui_started.error();
  GuiProcess gui = std::move(*gui_started);
  ASSERT_TRUE(gui.wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;"));
  ASSERT_TRUE(gui.eval("main", "window.__shares = []; await window.__VELTRINO__.listen('share-files', "
                               "(e) => window.__shares.push(e.payload)); return true;"));
  auto invoke = [&](const std::string& command, const std::string& args) {
    return gui.eval("main", "return await window.__VELTRINO__.invoke('" + command + "', " + args + ");");
  };

  // The page relabels the entries in its own language when it starts; that relabel holds
  // the entries' lock from before it writes the label file, so what follows comes after it.
  const auto label_file = desktop->config_home() / "veltrino" / "menu-label";
  ASSERT_TRUE(TestDesktop::wait_until([&] { return orb::test::read_text_file(label_file) == "Send with Veltrino"; }));

  nlohmann::json report;
  for (const char* kind : {"nautilus", "dolphin", "thunar"}) {
    auto answer = invoke("fm_integration_install", std::string(R"({"kind":")") + kind + R"(","language":"de"})");
    ASSERT_TRUE(answer) << answer.error();
    report = *answer;
  }
  EXPECT_EQ(report, nlohmann::json::parse(R"({"primary":"nautilus","managers":[)" + installed("nautilus", "scripts") +
                                          "," + installed("dolphin") + "," + installed("thunar") + "]}"));
  const auto data_home = desktop->data_home();
  const auto script = data_home / "nautilus" / "scripts" / "Mit Veltrino senden";
  ASSERT_TRUE(std::filesystem::exists(script));
  // Once the page has taken what the program started with, later sends reach it as events.
  ASSERT_EQ(invoke("take_pending_send_files", "{}").value_or(nullptr), nlohmann::json::array());

  // As each file manager starts its entry.
  const std::vector<std::filesystem::path> selected = {files / "a b.txt", files / "ü&^.pdf"};
  const std::vector<std::string> absolute = {selected[0].string(), selected[1].string()};
  for (const char* kind : {"nautilus", "dolphin", "thunar"}) {
    auto launch = orb::test::entry_launch(kind, data_home, desktop->config_home(), "Mit Veltrino senden", selected);
    ASSERT_TRUE(launch) << kind << ": " << launch.error();
    auto ran = desktop->run(launch->argv[0], std::vector<std::string>(launch->argv.begin() + 1, launch->argv.end()),
                            {}, launch->cwd, orb::test::kProgramExitTimeout);
    ASSERT_TRUE(ran) << kind << ": " << ran.error();
    EXPECT_EQ(ran->status, orb::test::ExitStatus::exited(0)) << kind << ": " << ran->stderr_text;
  }
  const nlohmann::json share = {{"paths", absolute}};
  EXPECT_TRUE(TestDesktop::wait_until([&] { return gui.eval("main", "return window.__shares.length;").value_or(0) == 3; }));
  EXPECT_EQ(gui.eval("main", "return window.__shares;").value_or(nullptr), nlohmann::json::array({share, share, share}));

  // Relabel renames the script; removal takes every entry, and with it Nautilus, which is
  // not on the program's PATH, leaves the report.
  ASSERT_TRUE(invoke("fm_integration_relabel", R"({"language":"en"})"));
  EXPECT_TRUE(std::filesystem::exists(data_home / "nautilus" / "scripts" / "Send with Veltrino"));
  EXPECT_FALSE(std::filesystem::exists(script));
  for (const char* kind : {"nautilus", "dolphin", "thunar"}) {
    auto answer = invoke("fm_integration_remove", std::string(R"({"kind":")") + kind + R"("})");
    ASSERT_TRUE(answer) << answer.error();
    report = *answer;
  }
  EXPECT_EQ(report, nlohmann::json::parse(R"({"primary":null,"managers":[]})"));
  EXPECT_EQ(orb::test::read_text_file(label_file), "Send with Veltrino");
}

// The program started from another place mends each entry at its start: the entries
// then start the program where it lies now.
TEST_F(GuiFileManager, TheNextStartFromAnotherPlaceRewritesEachEntry) {
  const orb::test::EnvChanges env = {{"PATH", bin.string()}};
  const auto first = orb::test::place_program(VELTRINO_GUI_PATH, desktop->folder() / "first");
  const auto moved = orb::test::place_program(VELTRINO_GUI_PATH, desktop->folder() / "moved here");
  const auto data_home = desktop->data_home();
  const auto config_home = desktop->config_home();
  const std::vector<std::filesystem::path> selected = {desktop->folder() / "a b.txt"};
  auto started_by = [&](const std::string& kind) {
    auto launch = orb::test::entry_launch(kind, data_home, config_home, "Send with Veltrino", selected);
    if (!launch) return launch.error();
    // The script starts the program through its shell line, the menus name it first.
    if (kind == "nautilus") return orb::test::read_text_file(launch->argv[0]);
    return launch->argv[0];
  };
  {
    auto gui = GuiProcess::start(*desktop, first, {}, env, desktop->folder());
    ASSERT_TRUE(gui) << gui.error();
    ASSERT_TRUE(gui->wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;"));
    for (const char* kind : {"nautilus", "dolphin", "thunar"}) {
      auto answer = gui->eval("main", std::string("return await window.__VELTRINO__.invoke('fm_integration_install', "
                                                  "{kind: '") + kind + "', language: 'en'});");
      ASSERT_TRUE(answer) << kind << ": " << answer.error();
      EXPECT_NE(started_by(kind).find(first.string()), std::string::npos) << kind;
    }
    gui->child().kill_and_reap();
  }
  auto gui = GuiProcess::start(*desktop, moved, {}, env, desktop->folder());
  ASSERT_TRUE(gui) << gui.error();
  for (const char* kind : {"nautilus", "dolphin", "thunar"}) {
    EXPECT_TRUE(TestDesktop::wait_until([&] {
      const auto named = started_by(kind);
      return kind == std::string("nautilus") ? named.find("'" + moved.string() + "'") != std::string::npos
                                             : named == moved.string();
    })) << kind << ": " << started_by(kind) << "\n" << gui->child().stderr_text();
  }
}

// Our module in Nautilus's extension folder (a folder holding a link to it lies over the
// real one in the program's own mount namespace): the entry is the system's, it cannot be
// removed from here, and the user's script from before goes at the next start.
TEST_F(GuiFileManager, WithTheModuleInstalledTheEntryIsTheSystemsAndTheUsersScriptGoes) {
  const auto program = orb::test::place_program(VELTRINO_GUI_PATH, desktop->folder() / "alone");
  const auto script = desktop->data_home() / "nautilus" / "scripts" / "Send with Veltrino";
  {
    auto gui = GuiProcess::start(*desktop, program, {}, {{"PATH", bin.string()}}, desktop->folder());
    ASSERT_TRUE(gui) << gui.error();
    ASSERT_TRUE(gui->wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;"));
    ASSERT_TRUE(gui->eval("main", "return await window.__VELTRINO__.invoke('fm_integration_install', "
                                  "{kind: 'nautilus', language: 'en'});"));
    ASSERT_TRUE(std::filesystem::exists(script));
    gui->child().kill_and_reap();
  }

  const auto extensions = desktop->folder() / "extensions";
  std::filesystem::create_directories(extensions);
  std::filesystem::create_symlink(FM_MODULE_PATH, extensions / "libveltrino-fm.so");
  // unshare execs the shell and the shell the program: the child is the program. It finds
  // the extension folder through pkg-config, so its PATH holds the system's programs.
  auto gui = GuiProcess::start(
      *desktop, "/usr/bin/unshare",
      {"-m", "--propagation", "private", "/bin/sh", "-c", "mount --bind \"$1\" \"$2\" && exec \"$3\"", "sh",
       extensions.string(), std::string(NAUTILUS_EXTENSION_DIR), program.string()},
      {{"PATH", "/usr/bin:/bin"}}, desktop->folder());
  ASSERT_TRUE(gui) << gui.error();
  ASSERT_TRUE(gui->wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;"));
  EXPECT_TRUE(TestDesktop::wait_until([&] { return !std::filesystem::exists(script); }))
      << gui->child().stderr_text();
  auto invoke = [&](const std::string& command, const std::string& args) {
    return gui->eval("main", "try { return {ok: await window.__VELTRINO__.invoke('" + command + "', " + args +
                                 ")}; } catch (e) { return {err: e}; }");
  };
  auto status = invoke("fm_integration_status", "{}");
  ASSERT_TRUE(status) << status.error();
  auto managers = (*status)["ok"]["managers"];
  ASSERT_FALSE(managers.empty()) << status->dump();
  // Running says whether any Nautilus of this user runs, also another test's.
  managers[0].erase("running");
  EXPECT_EQ(managers[0], nlohmann::json::parse(R"({"kind":"nautilus","state":{"state":"installed","scope":"system"},)"
                                               R"("can_install":false,"can_remove":false,"variant":"extension"})"));
  EXPECT_EQ(invoke("fm_integration_remove", R"({"kind":"nautilus"})").value_or(nullptr),
            nlohmann::json({{"err", "installed with the Veltrino package; it is removed when the app is uninstalled"}}));
  EXPECT_TRUE(std::filesystem::exists(extensions / "libveltrino-fm.so"));
}

// A status asked while an install waits on Thunar's file (a pipe nobody writes yet)
// answers once the install is done, with what the install left.
TEST_F(GuiFileManager, AStatusAskedDuringASlowInstallAnswersAfterIt) {
  const auto program = orb::test::place_program(VELTRINO_GUI_PATH, desktop->folder() / "alone");
  auto gui = GuiProcess::start(*desktop, program, {}, {{"PATH", bin.string()}}, desktop->folder());
  ASSERT_TRUE(gui) << gui.error();
  ASSERT_TRUE(gui->wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;"));
  // The page's own relabel at its start reads the file too, after it wrote the label: the
  // pipe comes once a relabel asked behind it has ended.
  const auto label_file = desktop->config_home() / "veltrino" / "menu-label";
  ASSERT_TRUE(TestDesktop::wait_until([&] { return orb::test::read_text_file(label_file) == "Send with Veltrino"; }));
  ASSERT_TRUE(gui->eval("main", "await window.__VELTRINO__.invoke('fm_integration_relabel', {language: 'en'}); "
                                "return true;"));
  const auto actions = desktop->config_home() / "Thunar" / "uca.xml";
  std::filesystem::create_directories(actions.parent_path());
  ASSERT_EQ(mkfifo(actions.c_str(), 0600), 0);
  ASSERT_TRUE(gui->eval("main", R"(
    window.__order = [];
    window.__install = window.__VELTRINO__.invoke('fm_integration_install', {kind: 'thunar', language: 'en'})
        .then((r) => { window.__order.push('install'); return r; });
    return true;)"));
  // A writer's open succeeds without waiting only once a reader holds the pipe: the
  // install is then the one reading it, and the status asked now waits behind it.
  int writer = -1;
  ASSERT_TRUE(TestDesktop::wait_until([&] {
    writer = ::open(actions.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  })) << gui->child().stderr_text();
  ASSERT_TRUE(gui->eval("main", R"(
    window.__status = window.__VELTRINO__.invoke('fm_integration_status', {})
        .then((r) => { window.__order.push('status'); return r; });
    return true;)"));
  const std::string foreign =
      "<actions>\n<action><name>Mine</name><unique-id>1-1</unique-id><command>true %f</command></action>\n</actions>\n";
  ASSERT_EQ(::write(writer, foreign.data(), foreign.size()), static_cast<ssize_t>(foreign.size()));
  ::close(writer);
  ASSERT_TRUE(TestDesktop::wait_until([&] { return gui->eval("main", "return window.__order.length;").value_or(0) == 2; }))
      << gui->child().stderr_text();
  EXPECT_EQ(gui->eval("main", "return window.__order;").value_or(nullptr), nlohmann::json({"install", "status"}));
  const auto status = gui->eval("main", "return await window.__status;").value_or(nullptr);
  EXPECT_EQ(status, gui->eval("main", "return await window.__install;").value_or(nullptr));
  EXPECT_EQ(status, nlohmann::json::parse(R"({"primary":"thunar","managers":[)" + installed("thunar") + "]}"));
  EXPECT_NE(orb::test::read_text_file(actions).find("<name>Mine</name>"), std::string::npos);
}

}  // namespace
}  // namespace orb::gui
