// The updater in the real program on a test desktop on test-LAN device A: a release host
// there (HTTPS with a certificate from the test CA), a key made by the test, and an
// install root holding 0.1.5 with current pointing at it; the program runs from
// current/veltrino with checks on. A signed 0.1.6 is downloaded, offered in the page and
// at place 4 of the tray menu, and choosing the item stops the service beside 0.1.5 and
// restarts the same process into versions/0.1.6, whose own service comes up. Where no
// orb-daemon lies beside the program, no service runs, so the busy test finds the app
// idle and the stop succeeds at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "orb/proto/paths.h"
#include "support/desktop_rig.h"
#include "support/gui_process.h"
#include "support/ipc_client.h"
#include "support/pointer.h"
#include "support/status_notifier_watcher.h"
#include "support/test_lan.h"
#include "updater/release_archive.h"
#include "updater/release_host.h"
#include "updater/release_signer.h"

namespace orb::gui {
namespace {

namespace fs = std::filesystem;
using orb::test::TestDesktop;

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The X windows on the desktop that name `pid` as theirs (_NET_WM_PID), mapped or not.
std::set<unsigned long> windows_of(const TestDesktop& desktop, pid_t pid) {
  std::set<unsigned long> found;
  auto search = desktop.run(*orb::test::system_program("xdotool"), {"search", "--pid", std::to_string(pid)});
  if (!search) return found;
  std::istringstream lines(search->stdout_text);
  for (unsigned long id = 0; lines >> id;) found.insert(id);
  return found;
}

// The block of ids the X server gave the connection that made window `id` (Xvfb hands
// each connection 2^21 ids; a freed block is given again to a later connection).
unsigned long connection_block(unsigned long id) { return id >> 21; }

class GuiUpdater : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lan = orb::test::TestLan::create(1);
    ASSERT_TRUE(lan) << lan.error();
    lan_.emplace(std::move(*lan));
    auto desktop = TestDesktop::start(lan_->netns_path(1));
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
    host_ = std::make_unique<updater::ReleaseHost>(std::vector<std::string>{"198.18.0.11"});
    auto port = host_->server->listen_in_namespace(lan_->netns_path(1), 0, "198.18.0.11");
    ASSERT_TRUE(port) << port.error();
    host_->base_url = "https://198.18.0.11:" + std::to_string(*port);
    ca_file_ = desktop_->folder() / "test-ca.pem";
    std::ofstream(ca_file_) << host_->server->authority().ca_certificate_pem;

    root_ = desktop_->folder() / "install";
    orb::test::place_program(VELTRINO_GUI_PATH, root_ / "versions" / "0.1.5");
    fs::create_directory_symlink("versions/0.1.5", root_ / "current");
    data_ = desktop_->folder() / "data";
    fs::create_directories(data_);
  }
  // A service the program started left the test's process groups.
  void TearDown() override { orb::test::end_service(data_); }

  // The built service beside 0.1.5, so the program starts it.
  void place_service() { orb::test::place_program(ORB_DAEMON_PATH, root_ / "versions" / "0.1.5"); }

  // The release 0.1.6: this build's program, and a service that starts the built one,
  // signed for that version.
  void offer_release() {
    auto entries = updater::release_entries("0.1.6");
    entries[0].content = read_file(VELTRINO_GUI_PATH);
    entries[1].content = std::string("#!/bin/sh\nexec '") + ORB_DAEMON_PATH + "' \"$@\"\n";
    archive_ = updater::tar_zst(entries);
    host_->serve({updater::manifest_for("0.1.6", host_->url("/veltrino.tar.zst"), archive_.size(),
                                        signer_.sign(archive_, "veltrino 0.1.6 linux-x86_64")),
                  archive_});
  }

  void start_watcher() {
    std::string failure;
    ASSERT_TRUE(TestDesktop::wait_until([&] {
      auto watcher = orb::test::StatusNotifierWatcher::start(
          "unix:path=" + (desktop_->runtime_dir() / "bus").string(), true);
      if (!watcher) failure = watcher.error();
      if (watcher) watcher_ = std::move(*watcher);
      return watcher_ != nullptr;
    })) << failure;
  }

  void start_program(const orb::test::EnvChanges& extra = {}, std::vector<std::string> args = {"--minimized"}) {
    orb::test::EnvChanges env = orb::test::gui_service_env(data_);
    orb::test::EnvChanges updates = {
        {"ORBAPPS_UPDATER", "on"},
        {"VELTRINO_TEST_UPDATE_ENDPOINT", host_->url("/latest.json")},
        {"VELTRINO_TEST_UPDATE_PUBKEY", signer_.pubkey()},
        {"VELTRINO_TEST_UPDATE_CHECK_MS", "300"},
        {"VELTRINO_TEST_CA_FILE", ca_file_.string()},
    };
    env.insert(env.end(), updates.begin(), updates.end());
    env.insert(env.end(), extra.begin(), extra.end());
    auto gui = orb::test::GuiProcess::start(*desktop_, root_ / "current" / "veltrino", std::move(args), env,
                                            desktop_->folder());
    ASSERT_TRUE(gui) << gui.error();
    gui_.emplace(std::move(*gui));
  }

  std::string stderr_text() { return gui_->child().stderr_text(); }

  // The program's service, asked over its socket: whether it answers a snapshot request.
  bool service_answers() {
    proto::PathsEnvironment paths;
    paths.data_dir = data_.string();
    paths.xdg_runtime_dir = desktop_->runtime_dir().string();
    auto client = orb::test::IpcClient::connect(proto::paths_socket_path(paths));
    if (!client) return false;
    auto reply = client->request(R"({"cmd":"get_snapshot"})", std::chrono::seconds(30));
    return reply && reply->json["data"].contains("snapshot");
  }

  // The service that comes to hold the data folder and answers, when it is another than
  // `before`; none when none does.
  std::optional<pid_t> answering_service(std::optional<pid_t> before = std::nullopt) {
    std::optional<pid_t> found;
    TestDesktop::wait_until(
        [&] {
          found = orb::test::service_pid(data_);
          return found && found != before && service_answers();
        },
        std::chrono::seconds(90));
    return found && found != before && service_answers() ? found : std::nullopt;
  }

  // The menu's top-level entries: labels, "-" for separators.
  std::vector<std::string> top_level(const std::string& item, std::map<std::string, int>& ids) {
    std::vector<std::string> shown;
    auto layout = watcher_->menu_layout(item);
    if (!layout) return shown;
    for (const auto& entry : *layout) {
      if (entry.depth != 1) continue;
      auto type = entry.properties.find("type");
      auto label = entry.properties.find("label");
      const std::string text = type != entry.properties.end() && type->second == "'separator'" ? "-"
                               : label != entry.properties.end()                          ? label->second
                                                                                           : "?";
      shown.push_back(text);
      ids[text] = entry.id;
    }
    return shown;
  }

  std::optional<orb::test::TestLan> lan_;
  std::unique_ptr<TestDesktop> desktop_;
  std::unique_ptr<updater::ReleaseHost> host_;
  updater::ReleaseSigner signer_;
  fs::path ca_file_;
  fs::path root_;
  fs::path data_;
  std::string archive_;
  std::unique_ptr<orb::test::StatusNotifierWatcher> watcher_;
  std::optional<orb::test::GuiProcess> gui_;
};

TEST_F(GuiUpdater, ASignedReleaseIsOfferedAndTheTrayItemRestartsIntoIt) {
  place_service();
  ASSERT_NO_FATAL_FAILURE(offer_release());
  ASSERT_NO_FATAL_FAILURE(start_watcher());
  // Started with its main window shown, which the restart shows again.
  ASSERT_NO_FATAL_FAILURE(start_program({}, {}));
  const auto old_service = answering_service();
  ASSERT_TRUE(old_service) << stderr_text();
  ASSERT_TRUE(TestDesktop::wait_until([&] { return stderr_text().find("update ready") != std::string::npos; }))
      << stderr_text();
  EXPECT_NE(stderr_text().find("downloading update"), std::string::npos);
  ASSERT_TRUE(gui_->wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;"))
      << stderr_text();
  const auto status = gui_->eval("main", "return await window.__VELTRINO__.invoke('update_status');");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (nlohmann::json{{"version", "0.1.6"}}));

  ASSERT_TRUE(TestDesktop::wait_until([&] { return !watcher_->registrations().empty(); })) << stderr_text();
  const std::string item = watcher_->registrations().front();
  std::map<std::string, int> ids;
  std::vector<std::string> shown;
  ASSERT_TRUE(TestDesktop::wait_until([&] { return (shown = top_level(item, ids)).size() == 9; }))
      << ::testing::PrintToString(shown);
  EXPECT_EQ(shown[4], "'Restart to update (v0.1.6)'");
  EXPECT_EQ(shown[5], "-");
  EXPECT_EQ(shown[6], "'Open Veltrino'");

  // The restarted program finds nothing newer.
  host_->serve({updater::manifest_for("0.1.4", host_->url("/veltrino.tar.zst"), archive_.size(), "x"), archive_});
  const pid_t pid = gui_->child().pid();
  // All of the program's windows on the desktop come from the one X connection of its
  // main window.
  ASSERT_TRUE(TestDesktop::wait_until([&] { return orb::test::window_xid(*gui_, "main") != 0; }));
  const auto old_block = connection_block(orb::test::window_xid(*gui_, "main"));
  const auto old_windows = windows_of(*desktop_, pid);
  ASSERT_FALSE(old_windows.empty());
  for (const auto window : old_windows) ASSERT_EQ(connection_block(window), old_block) << window;
  ASSERT_TRUE(watcher_->menu_event(item, ids["'Restart to update (v0.1.6)'"], "clicked"));
  ASSERT_TRUE(TestDesktop::wait_until([&] {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) ==
           root_ / "versions" / "0.1.6" / "veltrino";
  })) << stderr_text();
  EXPECT_TRUE(gui_->child().running()) << "the same process runs on";
  EXPECT_TRUE(TestDesktop::wait_until([&] { return !orb::test::process_alive(*old_service); }))
      << "the service was stopped for the update";
  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("versions/0.1.6"));
  EXPECT_TRUE(fs::exists(root_ / "versions" / "0.1.5")) << "the version it came from stays";
  struct stat info {};
  ASSERT_EQ(::stat((root_ / "versions" / "0.1.6" / "veltrino").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  // Its tray item registers anew, under the same pid.
  EXPECT_TRUE(TestDesktop::wait_until([&] { return watcher_->registrations().size() >= 2; }))
      << ::testing::PrintToString(watcher_->registrations()) << stderr_text();
  EXPECT_EQ(watcher_->registrations().back(), item);
  // The old control connection went with the old image; the restarted program holds no
  // update, as it found nothing newer than itself.
  ASSERT_TRUE(TestDesktop::wait_until([&] {
    if (!gui_->reconnect()) return false;
    const auto status = gui_->eval("main", "return await window.__VELTRINO__.invoke('update_status');");
    return status && status->is_null();
  })) << stderr_text();
  // The new image shows its main window, and every window of the process comes from
  // the new image's connection: the old connection closed at exec and took its windows
  // (had it lived on, its block of ids would still be its own).
  ASSERT_TRUE(TestDesktop::wait_until([&] { return orb::test::window_xid(*gui_, "main") != 0; })) << stderr_text();
  const auto new_block = connection_block(orb::test::window_xid(*gui_, "main"));
  std::set<unsigned long> new_windows;
  EXPECT_TRUE(TestDesktop::wait_until([&] {
    new_windows = windows_of(*desktop_, pid);
    return !new_windows.empty() && std::all_of(new_windows.begin(), new_windows.end(), [&](unsigned long id) {
      return connection_block(id) == new_block;
    });
  })) << ::testing::PrintToString(old_windows) << " then " << ::testing::PrintToString(new_windows);
  // The restarted program's keeper starts the service beside it, and that one answers.
  EXPECT_TRUE(answering_service(old_service)) << stderr_text();
  const std::string text = stderr_text();
  const auto spawned = text.rfind("spawned daemon process");
  ASSERT_NE(spawned, std::string::npos) << text;
  EXPECT_NE(text.substr(spawned, text.find('\n', spawned) - spawned).find((root_ / "versions" / "0.1.6").string()),
            std::string::npos)
      << text.substr(spawned);
}

// Each faulty release ends its check with one warning naming the fault; nothing is
// offered, and the copy on disk stays as it was.
TEST_F(GuiUpdater, AFaultyReleaseIsNeverOffered) {
  const updater::ReleaseSigner stranger;
  const std::string archive = updater::tar_zst(updater::release_entries("0.1.6"));
  std::string flipped = archive;
  flipped[flipped.size() / 2] ^= 0x01;
  const std::string url = host_->url("/veltrino.tar.zst");
  const std::string comment = "veltrino 0.1.6 linux-x86_64";
  struct Case {
    const char* name;
    updater::ReleaseHost::Served served;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"another key", {updater::manifest_for("0.1.6", url, archive.size(), stranger.sign(archive, comment)), archive},
       "update signature: signed by key "},
      {"a flipped byte", {updater::manifest_for("0.1.6", url, archive.size(), signer_.sign(archive, comment)), flipped},
       "update signature: does not verify"},
      {"a replay",
       {updater::manifest_for("0.1.7", url, archive.size(), signer_.sign(archive, "veltrino 0.1.4 linux-x86_64")),
        archive},
       "update signature: trusted comment names veltrino 0.1.4 linux-x86_64"},
      {"a body cut in half",
       {updater::manifest_for("0.1.6", url, archive.size(), signer_.sign(archive, comment)), archive,
        std::pair{orb::test::kBodyCutField, archive.size() / 2}},
       "update download cut short: " + std::to_string(archive.size() / 2) + " of " + std::to_string(archive.size()) +
           " bytes"},
      {"an http:// url",
       {updater::manifest_for("0.1.6", "http://198.18.0.11/veltrino.tar.zst", archive.size(),
                              signer_.sign(archive, comment)),
        archive},
       "update manifest: the url is not https"},
  };
  ASSERT_NO_FATAL_FAILURE(start_watcher());
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    host_->serve(each.served);
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_TRUE(TestDesktop::wait_until([&] { return stderr_text().find("update check failed") != std::string::npos; }))
        << stderr_text();
    const std::string text = stderr_text();
    const auto warning = text.substr(text.find("update check failed"));
    EXPECT_NE(warning.substr(0, warning.find('\n')).find(each.expected), std::string::npos) << warning;
    EXPECT_EQ(text.find("update ready"), std::string::npos);
    ASSERT_TRUE(gui_->wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;"))
        << stderr_text();
    const auto status = gui_->eval("main", "return await window.__VELTRINO__.invoke('update_status');");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, nullptr);
    const auto install = gui_->eval(
        "main", "try { await window.__VELTRINO__.invoke('update_install'); return 'ok'; } catch (e) { return e; }");
    ASSERT_TRUE(install) << install.error();
    EXPECT_EQ(*install, "no update is ready");
    EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("versions/0.1.5"));
    EXPECT_EQ(fs::directory_iterator(root_ / "versions")->path().filename(), "0.1.5");
    (void)gui_->eval("main", "window.__VELTRINO__.invoke('quit_app'); return true;");
    ASSERT_TRUE(gui_->child().wait_exit(orb::test::kProgramExitTimeout));
    gui_.reset();
  }
}

// A signed archive without the program is refused at install with its text; current
// stays and nothing is left of the new version; the service, stopped for the install,
// is started again by the keeper once the install has given up.
TEST_F(GuiUpdater, AnArchiveWithoutTheProgramIsRefusedAtInstall) {
  place_service();
  const std::string archive = updater::tar_zst({{"orb-daemon", "d", 0755}});
  host_->serve({updater::manifest_for("0.1.6", host_->url("/veltrino.tar.zst"), archive.size(),
                                      signer_.sign(archive, "veltrino 0.1.6 linux-x86_64")),
                archive});
  ASSERT_NO_FATAL_FAILURE(start_watcher());
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_TRUE(TestDesktop::wait_until([&] { return stderr_text().find("update ready") != std::string::npos; }))
      << stderr_text();
  const auto old_service = answering_service();
  ASSERT_TRUE(old_service) << stderr_text();
  ASSERT_TRUE(gui_->wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;"))
      << stderr_text();
  const auto install = gui_->eval(
      "main", "try { await window.__VELTRINO__.invoke('update_install'); return 'ok'; } catch (e) { return e; }");
  ASSERT_TRUE(install) << install.error();
  EXPECT_EQ(*install, "update archive: no executable veltrino at its top");
  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("versions/0.1.5"));
  std::vector<std::string> versions;
  for (const auto& entry : fs::directory_iterator(root_ / "versions")) versions.push_back(entry.path().filename());
  EXPECT_EQ(versions, std::vector<std::string>{"0.1.5"});
  // The ready update stays and can be asked for again; the flags are down again.
  const auto again = gui_->eval(
      "main", "try { await window.__VELTRINO__.invoke('update_install'); return 'ok'; } catch (e) { return e; }");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "update archive: no executable veltrino at its top");
  EXPECT_TRUE(answering_service(old_service)) << stderr_text();
}

// The item's label follows the locale: German under LC_ALL=de_DE.UTF-8.
TEST_F(GuiUpdater, TheTrayItemSpeaksTheLocalesLanguage) {
  const std::string archive = updater::tar_zst(updater::release_entries("0.1.6"));
  host_->serve({updater::manifest_for("0.1.6", host_->url("/veltrino.tar.zst"), archive.size(),
                                      signer_.sign(archive, "veltrino 0.1.6 linux-x86_64")),
                archive});
  ASSERT_NO_FATAL_FAILURE(start_watcher());
  ASSERT_NO_FATAL_FAILURE(start_program({{"LC_ALL", "de_DE.UTF-8"}}));
  ASSERT_TRUE(TestDesktop::wait_until([&] { return !watcher_->registrations().empty(); })) << stderr_text();
  std::map<std::string, int> ids;
  std::vector<std::string> shown;
  ASSERT_TRUE(TestDesktop::wait_until([&] { return (shown = top_level(watcher_->registrations().front(), ids)).size() == 9; }))
      << ::testing::PrintToString(shown) << stderr_text();
  EXPECT_EQ(shown[4], "'Zum Aktualisieren neu starten (v0.1.6)'");
}

}  // namespace
}  // namespace orb::gui
