// The program and the real service on a test desktop in a namespace of its own: the
// program started by hand starts the service beside it, keeps it running when it dies,
// replaces an idle one on a later start by hand and keeps it on a minimised start. The
// program and its orb-daemon are hard-linked into one folder, since the program finds
// the service beside its own resolved path.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "orb/proto/lock_file.h"
#include "support/desktop_rig.h"
#include "support/gui_process.h"

namespace orb::gui {
namespace {

using orb::test::GuiProcess;
using orb::test::TestDesktop;
using namespace std::chrono_literals;

constexpr auto kServiceWait = 90s;

// A program file under `folder`, hard-linked (copied across file systems).
void place(const std::filesystem::path& program, const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_hard_link(program, folder / program.filename(), error);
  if (error) std::filesystem::copy_file(program, folder / program.filename());
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::string network_namespace_of(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", error).string();
}

class GuiService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestDesktop::start();
    ASSERT_TRUE(started) << started.error();
    desktop_ = std::move(*started);
    programs_ = desktop_->folder() / "bin";
    data_ = desktop_->folder() / "data";
    std::filesystem::create_directories(programs_);
    std::filesystem::create_directories(data_);
    place(VELTRINO_GUI_PATH, programs_);
    place(ORB_DAEMON_PATH, programs_);
  }
  // The started service left the test's process groups: it is ended by its lock's pid.
  void TearDown() override {
    for (int round = 0; round < 3; ++round) {
      const auto pid = service_pid();
      if (!pid) break;
      ::kill(*pid, SIGKILL);
      TestDesktop::wait_until([&] { return !process_alive(*pid); }, 30s);
    }
  }

  GuiProcess start(std::vector<std::string> args = {}) {
    const test::EnvChanges env = {
        {"VELTRINO_DATA_DIR", data_.string()},
        // Nothing listens in the desktop's namespace: the account server is unreachable.
        {"VELTRINO_SERVER_URL", "http://127.0.0.1:9"},
        {"VELTRINO_CRASH_DSN", std::nullopt},
        {"ORBAPPS_UPDATER", "off"},
        {"NO_COLOR", "1"},
    };
    auto gui = GuiProcess::start(*desktop_, programs_ / "veltrino", std::move(args), env, desktop_->folder());
    if (!gui) ADD_FAILURE() << gui.error();
    return std::move(*gui);
  }

  std::optional<pid_t> service_pid() const {
    auto owner = proto::daemon_lock_read_owner(data_);
    if (!owner || !process_alive(static_cast<pid_t>(owner->pid))) return std::nullopt;
    return static_cast<pid_t>(owner->pid);
  }

  static bool logged(GuiProcess& gui, const std::string& text, std::size_t times = 1) {
    return TestDesktop::wait_until([&] { return occurrences(gui.child().stderr_text(), text) >= times; },
                                   kServiceWait);
  }

  static void listen_for_status(GuiProcess& gui) {
    ASSERT_TRUE(gui.wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;"))
        << gui.child().stderr_text();
    ASSERT_TRUE(gui.eval("main",
                         "window.__status = []; await window.__VELTRINO__.listen('bridge-status', "
                         "(e) => window.__status.push(e.payload)); return true;"));
  }
  static nlohmann::json statuses(GuiProcess& gui) {
    return gui.eval("main", "return window.__status;").value_or(nlohmann::json::array());
  }

  std::unique_ptr<TestDesktop> desktop_;
  std::filesystem::path programs_;
  std::filesystem::path data_;
};

TEST_F(GuiService, StartedByHandItStartsTheServiceAndStartsAnotherWhenItDies) {
  GuiProcess gui = start();
  listen_for_status(gui);
  ASSERT_TRUE(logged(gui, "daemon ready")) << gui.child().stderr_text();
  const std::string log = gui.child().stderr_text();
  EXPECT_LT(log.find("daemon not running, attempting to start..."), log.find("spawned daemon process"));
  EXPECT_LT(log.find("spawned daemon process"), log.find("daemon ready"));
  const auto first = service_pid();
  ASSERT_TRUE(first);
  EXPECT_EQ(network_namespace_of(*first), network_namespace_of(gui.child().pid()));
  ASSERT_TRUE(logged(gui, "event bridge connected to daemon")) << gui.child().stderr_text();

  const std::size_t seen = statuses(gui).size();
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  ASSERT_TRUE(TestDesktop::wait_until([&] { return statuses(gui).size() >= seen + 2; }, kServiceWait))
      << gui.child().stderr_text();
  const nlohmann::json after = statuses(gui);
  EXPECT_EQ(after[seen], nlohmann::json({{"connected", false}}));
  EXPECT_EQ(after[seen + 1], nlohmann::json({{"connected", true}}));
  const auto second = service_pid();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(occurrences(gui.child().stderr_text(), "daemon connection lost, reconnecting..."), 1u);
  // The consent read after the reconnect finds the cached connection dead and replaces it.
  ASSERT_TRUE(logged(gui, "IPC command failed, reconnecting")) << gui.child().stderr_text();
  ASSERT_TRUE(gui.eval("main", "return true;"));
  EXPECT_EQ(occurrences(gui.child().stderr_text(), "IPC command failed, reconnecting"), 1u);
}

TEST_F(GuiService, ALaterStartByHandReplacesTheIdleServiceAndAMinimisedStartKeepsIt) {
  pid_t first = 0;
  {
    GuiProcess gui = start();
    ASSERT_TRUE(logged(gui, "daemon ready")) << gui.child().stderr_text();
    first = service_pid().value_or(0);
    ASSERT_NE(first, 0);
    gui.child().send_signal(SIGTERM);
    ASSERT_TRUE(gui.child().wait_exit(kServiceWait));
  }
  EXPECT_TRUE(process_alive(first)) << "the service outlives the program";
  pid_t second = 0;
  {
    GuiProcess gui = start();
    ASSERT_TRUE(logged(gui, "replacement daemon ready")) << gui.child().stderr_text();
    second = service_pid().value_or(0);
    EXPECT_NE(second, 0);
    EXPECT_NE(second, first);
    gui.child().send_signal(SIGTERM);
    ASSERT_TRUE(gui.child().wait_exit(kServiceWait));
  }
  GuiProcess gui = start({"--minimized"});
  ASSERT_TRUE(logged(gui, "daemon already running")) << gui.child().stderr_text();
  EXPECT_EQ(service_pid().value_or(0), second);
  EXPECT_EQ(occurrences(gui.child().stderr_text(), "spawned daemon process"), 0u);
}

}  // namespace
}  // namespace orb::gui
