// The program and the real service on a test desktop in a namespace of its own: the
// program started by hand starts the service beside it, keeps it running when it dies,
// replaces an idle one on a later start by hand and keeps it on a minimised start. The
// program and its orb-daemon are hard-linked into one folder, since the program finds
// the service beside its own resolved path.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <fstream>
#include <random>

#include "orb/proto/lock_file.h"
#include "orb/proto/paths.h"
#include "support/daemon_process.h"
#include "support/desktop_rig.h"
#include "support/fm_launch.h"
#include "support/gui_process.h"
#include "support/ipc_client.h"
#include "support/pointer.h"
#include "support/sanitizers.h"
#include "support/status_notifier_watcher.h"
#include "support/test_lan.h"
#include "support/tray_panel.h"
#include "updater/release_archive.h"
#include "updater/release_host.h"
#include "updater/release_signer.h"

namespace orb::gui {
namespace {

using orb::test::GuiProcess;
using orb::test::TestDesktop;
using namespace std::chrono_literals;

constexpr auto kServiceWait = 90s;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}


bool holds_a_socket(pid_t pid) {
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code link_error;
    if (std::filesystem::read_symlink(it->path(), link_error).string().starts_with("socket:")) return true;
  }
  return false;
}

std::string network_namespace_of(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", error).string();
}

// A one-page PDF, 200 × 100 pt, filled with one blue rectangle but for a 20 pt margin.
std::string pdf_with_rectangle() {
  const std::string content = "0.2 0.4 0.8 rg 20 20 160 60 re f\n";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// One second of a 440 Hz tone: 16-bit mono PCM at 8 kHz.
std::string wav_tone() {
  constexpr std::uint32_t kRate = 8000;
  std::string samples;
  for (std::uint32_t i = 0; i < kRate; ++i) {
    const auto value = static_cast<std::int16_t>(26000 * std::sin(2 * M_PI * 440 * i / kRate));
    samples.push_back(static_cast<char>(value & 0xff));
    samples.push_back(static_cast<char>((value >> 8) & 0xff));
  }
  auto le = [](std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return out;
  };
  const auto size = static_cast<std::uint32_t>(samples.size());
  return "RIFF" + le(36 + size, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(kRate, 4) +
         le(kRate * 2, 4) + le(2, 2) + le(16, 2) + "data" + le(size, 4) + samples;
}

class GuiService : public ::testing::Test {
 protected:
  void SetUp() override { start_desktop(std::nullopt); }
  void start_desktop(std::optional<std::filesystem::path> network_namespace) {
    auto started = TestDesktop::start(std::move(network_namespace));
    ASSERT_TRUE(started) << started.error();
    desktop_ = std::move(*started);
    programs_ = desktop_->folder() / "bin";
    data_ = desktop_->folder() / "data";
    std::filesystem::create_directories(data_);
    test::place_program(VELTRINO_GUI_PATH, programs_);
    test::place_program(ORB_DAEMON_PATH, programs_);
  }
  // The started service left the test's process groups: it is ended by its lock's pid.
  void TearDown() override { test::end_service(data_); }

  // What the program, its service and a command line beside them run with.
  test::EnvChanges service_env() const { return test::gui_service_env(data_); }

  GuiProcess start(std::vector<std::string> args = {}, const test::EnvChanges& extra = {}) {
    test::EnvChanges env = service_env();
    env.insert(env.end(), extra.begin(), extra.end());
    auto gui = GuiProcess::start(*desktop_, programs_ / "veltrino", std::move(args), env, desktop_->folder());
    if (!gui) ADD_FAILURE() << gui.error();
    return std::move(*gui);
  }

  std::optional<pid_t> service_pid() const { return test::service_pid(data_); }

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

  // The program's own service, asked directly over its socket.
  nlohmann::json ask_own_service(const std::string& line) {
    proto::PathsEnvironment paths;
    paths.data_dir = data_.string();
    paths.xdg_runtime_dir = desktop_->runtime_dir().string();
    auto client = test::IpcClient::connect(proto::paths_socket_path(paths));
    if (!client) return nullptr;
    auto reply = client->request(line, 30s);
    return reply ? reply->json["data"] : nlohmann::json();
  }

  // The command line beside the program, on its service.
  void cli(std::vector<std::string> args) const {
    test::EnvChanges env = service_env();
    env.push_back({"VELTRINO_NO_AUTOSPAWN", "1"});
    auto ran = desktop_->run(VELTRINO_CLI_PATH, std::move(args), env, desktop_->folder(), kServiceWait);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->status, test::ExitStatus::exited(0)) << ran->stdout_text << ran->stderr_text;
  }

  // WebKit's console lines reach the program's output: none of them an error.
  static void expect_no_console_error(GuiProcess& gui) {
    const std::string output = gui.child().stdout_text() + gui.child().stderr_text();
    EXPECT_EQ(output.find("CONSOLE ERROR"), std::string::npos) << output;
  }

  // A page call's outcome as {"ok": value} or {"err": rejection}.
  static nlohmann::json invoke(GuiProcess& gui, const std::string& command, const nlohmann::json& args) {
    return gui
        .eval("main", "try { return {ok: await window.__VELTRINO__.invoke('" + command + "', " + args.dump() +
                          ")}; } catch (e) { return {err: e}; }")
        .value_or(nullptr);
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
  // The loss, then (after as many failed attempts as a loaded machine needs while the new
  // service starts) the reconnect.
  auto reconnected = [&] {
    const nlohmann::json now = statuses(gui);
    return now.size() > seen + 1 && now.back() == nlohmann::json({{"connected", true}});
  };
  ASSERT_TRUE(TestDesktop::wait_until(reconnected, kServiceWait)) << gui.child().stderr_text();
  EXPECT_EQ(statuses(gui)[seen], nlohmann::json({{"connected", false}}));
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
  EXPECT_TRUE(orb::test::process_alive(first)) << "the service outlives the program";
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

TEST_F(GuiService, ThePagesCommandsReachTheRealServiceAndGetItsAnswers) {
  GuiProcess gui = start();
  ASSERT_TRUE(gui.wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;"))
      << gui.child().stderr_text();
  ASSERT_TRUE(logged(gui, "daemon ready")) << gui.child().stderr_text();
  const std::string own_id = ask_own_service(R"({"cmd":"get_snapshot"})")["snapshot"].value("device_id", "");
  ASSERT_FALSE(own_id.empty());
  const nlohmann::json snapshot = invoke(gui, "get_snapshot", nlohmann::json::object());
  EXPECT_EQ(snapshot["ok"].value("device_id", ""), own_id) << snapshot.dump();
  EXPECT_EQ(snapshot["ok"].size(), 15u) << snapshot.dump();

  EXPECT_EQ(invoke(gui, "set_setting", {{"key", "language"}, {"value", "de"}}), nlohmann::json({{"ok", nullptr}}));
  EXPECT_EQ(invoke(gui, "get_setting", {{"key", "language"}}), nlohmann::json({{"ok", "de"}}));
  const std::string refusal =
      ask_own_service(R"({"cmd":"set_visibility","mode":"bogus"})").value("message", "");
  ASSERT_FALSE(refusal.empty());
  EXPECT_EQ(invoke(gui, "set_visibility", {{"mode", "bogus"}}), nlohmann::json({{"err", refusal}}));
  EXPECT_EQ(invoke(gui, "get_paired_devices", nlohmann::json::object()),
            nlohmann::json({{"ok", nlohmann::json::array()}}));
  EXPECT_EQ(invoke(gui, "get_transfer_history", nlohmann::json::object()),
            nlohmann::json({{"ok", nlohmann::json::array()}}));
}

// The command line beside the program sets the device's name, and before a second start
// the language: the embedded page shows the name, then the German texts, and writes no
// console error.
TEST_F(GuiService, ThePageShowsTheNameAndTheLanguageTheCommandLineSet) {
  auto shown = [](GuiProcess& gui, const std::string& selector) {
    return gui
        .eval("main", "return Array.from(document.querySelectorAll('" + selector +
                          "')).map((e) => e.textContent.trim()).join(' ');")
        .value_or("")
        .get<std::string>();
  };
  const std::string name = "Kitchen Laptop \u00e4";
  struct Case {
    const char* language;
    const char* tabs;
  };
  for (const Case& c : {Case{nullptr, "Devices History Settings"}, Case{"de", "Ger\u00e4te Verlauf Einstellungen"}}) {
    SCOPED_TRACE(c.language ? c.language : "no language set");
    GuiProcess gui = start();
    ASSERT_TRUE(logged(gui, "daemon ready")) << gui.child().stderr_text();
    ASSERT_TRUE(gui.wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;"))
        << gui.child().stderr_text();
    ASSERT_TRUE(gui.eval("main", "localStorage.setItem('onboarded', 'true');"
                                 "localStorage.setItem('fileManagerIntroSeen', 'true'); location.reload(); return true;"));
    if (!c.language) {
      ASSERT_NO_FATAL_FAILURE(cli({"config", "set", "display_name", name}));
    }
    EXPECT_TRUE(TestDesktop::wait_until([&] { return shown(gui, ".device-name") == name; }, kServiceWait))
        << shown(gui, ".device-name") << "\n" << gui.child().stderr_text();
    EXPECT_TRUE(TestDesktop::wait_until([&] { return shown(gui, ".tab-button") == c.tabs; }, kServiceWait))
        << shown(gui, ".tab-button");
    // Two frames later the page has been painted.
    EXPECT_TRUE(gui.wait_for("main", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                                     "return true;"));
    auto shot = desktop_->screenshot(std::string("named-") + (c.language ? c.language : "en"));
    EXPECT_TRUE(shot) << shot.error();
    expect_no_console_error(gui);

    gui.child().send_signal(SIGTERM);
    ASSERT_TRUE(gui.child().wait_exit(kServiceWait));
    // Set while no window runs: the next start reads it first.
    ASSERT_NO_FATAL_FAILURE(cli({"config", "set", "language", "de"}));
  }
}

// quit_app ends the program with 0 and leaves the service running and answering.
TEST_F(GuiService, QuittingTheProgramLeavesTheServiceAnswering) {
  GuiProcess gui = start();
  ASSERT_TRUE(gui.wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;"))
      << gui.child().stderr_text();
  ASSERT_TRUE(logged(gui, "daemon ready")) << gui.child().stderr_text();
  const auto service = service_pid();
  ASSERT_TRUE(service);
  // The answer may or may not reach the page before the program is gone.
  (void)gui.eval("main", "window.__VELTRINO__.invoke('quit_app'); return true;");
  auto status = gui.child().wait_exit(orb::test::kProgramExitTimeout);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, orb::test::ExitStatus::exited(0));
  EXPECT_EQ(service_pid(), service);
  EXPECT_FALSE(ask_own_service(R"({"cmd":"get_snapshot"})")["snapshot"].value("device_id", "").empty());
}

// The program's device and a second service on the test LAN, the second driven by the
// command line: what the windows hear of it.
class GuiServiceOnTheLan : public GuiService {
 protected:
  void SetUp() override {
    auto created = test::TestLan::create(2);
    ASSERT_TRUE(created) << created.error();
    lan_.emplace(std::move(*created));
    start_desktop(lan_->netns_path(1));
  }

  static bool lists(test::IpcClient& client, const std::string& id) {
    auto reply = client.request(R"({"cmd":"get_snapshot"})", 30s);
    if (!reply) return false;
    for (const auto& device : reply->json["data"]["snapshot"]["devices"])
      if (device.value("id", "") == id) return true;
    return false;
  }

  // The label of a transfer popup once one is shown; "" when none comes.
  static std::string wait_for_transfer_popup(GuiProcess& gui) {
    std::string popup;
    TestDesktop::wait_until([&] {
      for (const auto& window : gui.snapshot().value_or(nlohmann::json::array())) {
        const std::string label = window.value("label", "");
        if (label.starts_with("transfer-popup-") && window.value("visible", false)) popup = label;
      }
      return !popup.empty();
    }, 120s);
    return popup;
  }

  // The first recorded front-end event called `name` whose payload passes `match`.
  static std::optional<nlohmann::json> heard(GuiProcess& gui, const std::string& name,
                                             const std::function<bool(const nlohmann::json&)>& match) {
    const auto events = gui.eval("main", "return window.__events;").value_or(nlohmann::json::array());
    for (const auto& event : events)
      if (event.value("name", "") == name && match(event["payload"])) return event["payload"];
    return std::nullopt;
  }
  static std::optional<nlohmann::json> wait_heard(GuiProcess& gui, const std::string& name,
                                                  const std::function<bool(const nlohmann::json&)>& match) {
    std::optional<nlohmann::json> found;
    TestDesktop::wait_until([&] { return (found = heard(gui, name, match)).has_value(); }, 120s);
    return found;
  }

  // The page up and recording the service's events in window.__events, the event bridge
  // connected; returns this device's id.
  // Past the first-run screens, to the devices tab.
  static void past_first_run(GuiProcess& gui) {
    ASSERT_TRUE(gui.wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;"))
        << gui.child().stderr_text();
    ASSERT_TRUE(gui.eval("main", "localStorage.setItem('onboarded', 'true');"
                                 "localStorage.setItem('fileManagerIntroSeen', 'true'); location.reload(); return true;"));
    ASSERT_TRUE(gui.wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__ && "
                                     "!document.querySelector('[data-view=onboarding]');"))
        << gui.child().stderr_text();
  }

  std::string listening(GuiProcess& gui) {
    EXPECT_TRUE(gui.wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;"))
        << gui.child().stderr_text();
    EXPECT_TRUE(gui.eval("main", R"(
      window.__events = [];
      for (const name of ['device-found', 'device-lost', 'incoming-transfer', 'transfer-progress', 'transfer-complete'])
        await window.__VELTRINO__.listen(name, (e) => window.__events.push({name, payload: e.payload}));
      return true;)"));
    EXPECT_TRUE(logged(gui, "event bridge connected to daemon")) << gui.child().stderr_text();
    return ask_own_service(R"({"cmd":"get_snapshot"})")["snapshot"].value("device_id", "");
  }

  // The second device: its service in the LAN's second namespace, a connection to it and its id.
  void start_peer() {
    test::DaemonOptions options;
    options.program = test::orb_daemon_path();
    options.network_namespace = lan_->netns_path(2);
    auto peer = test::DaemonProcess::start(std::move(options));
    ASSERT_TRUE(peer) << peer.error();
    peer_.emplace(std::move(*peer));
    auto client = peer_->connect(30s);
    ASSERT_TRUE(client) << client.error();
    peer_client_.emplace(std::move(*client));
    peer_id_ = peer_client_->request(R"({"cmd":"get_snapshot"})", 30s).value().json["data"]["snapshot"].value(
        "device_id", "");
    ASSERT_FALSE(peer_id_.empty());
  }

  // The command line on the second device, beside its service.
  tl::expected<test::NetnsChild, std::string> peer_cli(std::vector<std::string> args) const {
    const test::EnvChanges env = {{"VELTRINO_DATA_DIR", peer_->data_dir().string()},
                                  {"XDG_RUNTIME_DIR", peer_->runtime_dir().string()},
                                  {"HOME", peer_->folders().home->path().string()},
                                  {"VELTRINO_NO_AUTOSPAWN", "1"},
                                  {"VELTRINO_SERVER_URL", peer_->server_url()},
                                  {"LANG", std::nullopt},
                                  {"LC_ALL", std::nullopt}};
    return test::NetnsChild::spawn({.program = VELTRINO_CLI_PATH,
                                    .args = std::move(args),
                                    .env = env,
                                    .working_dir = std::nullopt,
                                    .network_of = std::nullopt,
                                    .network_namespace = lan_->netns_path(2)});
  }

  // The panel's watcher, then the program started minimised and registered with it.
  GuiProcess start_in_tray() {
    watcher_ = test::start_watcher(*desktop_);
    GuiProcess gui = start({"--minimized"});
    EXPECT_TRUE(watcher_ && TestDesktop::wait_until([&] { return !watcher_->registrations().empty(); }))
        << gui.child().stderr_text();
    return gui;
  }

  // Declared first: the programs on the LAN keep its namespaces alive.
  std::optional<test::TestLan> lan_;
  std::optional<test::DaemonProcess> peer_;
  std::optional<test::IpcClient> peer_client_;
  std::string peer_id_;
  std::unique_ptr<test::StatusNotifierWatcher> watcher_;
};

TEST_F(GuiServiceOnTheLan, TheWindowsHearOfTheOtherDeviceAndOfItsTransfers) {
  GuiProcess gui = start();
  const std::string own_id = listening(gui);
  ASSERT_FALSE(own_id.empty()) << gui.child().stderr_text();

  // The second device starts after the windows listen, so its discovery is heard.
  ASSERT_NO_FATAL_FAILURE(start_peer());
  auto& peer = peer_;
  auto& peer_client = peer_client_;
  const std::string peer_id = peer_id_;
  const auto found = wait_heard(gui, "device-found", [&](const nlohmann::json& p) { return p.value("id", "") == peer_id; });
  ASSERT_TRUE(found) << gui.child().stderr_text();
  EXPECT_TRUE(found->contains("display_name")) << "the bare device, not wrapped: " << found->dump();
  ASSERT_TRUE(TestDesktop::wait_until([&] { return lists(*peer_client, own_id); }, 120s));

  auto send = [&](const std::string& name) {
    const auto file = peer->folders().home->path() / name;
    std::ofstream(file) << "hello from the other device: " << name;
    auto child = peer_cli({"send", file.string(), "--to", own_id});
    EXPECT_TRUE(child) << child.error();
    return child;
  };
  auto by_file = [](const std::string& name) {
    return [name](const nlohmann::json& p) { return p.contains("offer") && p["offer"].value("file_name", "") == name; };
  };

  // Nobody answers the first offer: the windows are told of it.
  auto first = send("first.txt");
  ASSERT_TRUE(wait_heard(gui, "incoming-transfer", by_file("first.txt"))) << gui.child().stderr_text();

  // With a command line accepting everything beside the program, the second arrives.
  const auto saved = desktop_->folder() / "saved";
  std::filesystem::create_directories(saved);
  test::EnvChanges receive_env = service_env();
  receive_env.push_back({"VELTRINO_NO_AUTOSPAWN", "1"});
  auto receiver = desktop_->spawn(VELTRINO_CLI_PATH, {"receive", "--accept-all", "--save-dir", saved.string()},
                                  receive_env);
  ASSERT_TRUE(receiver) << receiver.error();
  // Off a terminal it prints nothing until an offer comes: it is ready once it holds its
  // connection to the service.
  ASSERT_TRUE(TestDesktop::wait_until([&] { return holds_a_socket(receiver->pid()); }, 60s))
      << receiver->stderr_text();
  auto second = send("second.txt");
  const auto offered = wait_heard(gui, "incoming-transfer", by_file("second.txt"));
  ASSERT_TRUE(offered) << gui.child().stderr_text();
  const std::string transfer_id = offered->value("transfer_id", "");
  const auto same_transfer = [&](const nlohmann::json& p) { return p.value("transfer_id", "") == transfer_id; };
  const auto complete = wait_heard(gui, "transfer-complete", same_transfer);
  ASSERT_TRUE(complete) << gui.child().stderr_text() << receiver->stdout_text();
  EXPECT_TRUE(heard(gui, "transfer-progress", same_transfer)) << "progress before the end";
  EXPECT_EQ(test::read_text_file(complete->value("path", "")), "hello from the other device: second.txt");

  // The second device stops: the windows hear its bare id.
  peer_client->close();
  peer->send_signal(SIGTERM);
  ASSERT_TRUE(peer->wait_exit(60s));
  EXPECT_TRUE(wait_heard(gui, "device-lost", [&](const nlohmann::json& p) { return p == peer_id; }))
      << gui.child().stderr_text();
}


// The devices tab on the real shell: a file handed over by a later start goes to the
// other device by a click on its card, and the other device's offer is accepted by a
// click and shown in the file manager.
TEST_F(GuiServiceOnTheLan, TheDevicesTabSendsByAClickOnTheCardAndAcceptsAnOffer) {
  GuiProcess gui = start();
  ASSERT_NO_FATAL_FAILURE(past_first_run(gui));
  const std::string own_id = listening(gui);
  ASSERT_FALSE(own_id.empty()) << gui.child().stderr_text();

  ASSERT_NO_FATAL_FAILURE(start_peer());
  auto& peer = peer_;
  const std::string peer_card = "[data-device-id=\"" + peer_id_ + "\"]";
  ASSERT_TRUE(gui.wait_for("main", "return !!document.querySelector('" + peer_card + "');", 120s))
      << gui.child().stderr_text();
  ASSERT_TRUE(TestDesktop::wait_until([&] { return lists(*peer_client_, own_id); }, 120s));

  auto text_of = [&](const std::string& selector) {
    return gui.eval("main", "return Array.from(document.querySelectorAll('" + selector +
                                "')).map((e) => e.textContent.trim()).join(' | ');")
        .value_or(nullptr)
        .get<std::string>();
  };
  // A real pointer click at the centre of an element: its DOM box plus the window's
  // origin on the screen (the window is undecorated, so the two add up exactly).
  auto click = [&](const std::string& selector) {
    auto clicked = test::click_element(*desktop_, gui, "main", "const e = document.querySelector('" + selector + "');");
    ASSERT_TRUE(clicked) << clicked.error();
  };

  // A card is made only for a transfer some snapshot showed running: the sending device's
  // link is slowed and the file is noise (compression does not shrink it), so a file takes
  // a few seconds, not a few milliseconds between two snapshots.
  const auto slow_link = [&](std::size_t device) {
    auto slowed = lan_->run(device, {"tc", "qdisc", "add", "dev", "lan0", "root", "tbf", "rate",
                                     "8mbit", "burst", "64kb", "latency", "500ms"});
    ASSERT_TRUE(slowed) << slowed.error();
    ASSERT_EQ(slowed->status, test::ExitStatus::exited(0)) << slowed->stderr_text;
  };
  const auto write_noise = [](const std::filesystem::path& file, int size, unsigned seed) {
    std::ofstream out(file, std::ios::binary);
    std::mt19937 noise(seed);
    for (int i = 0; i < size; ++i) out.put(static_cast<char>(noise()));
  };

  // (1) A later start hands the file over; a click on the other device's card sends it.
  const auto source = desktop_->folder() / "outgoing.bin";
  write_noise(source, 4'000'000, 1);
  ASSERT_NO_FATAL_FAILURE(slow_link(1));
  auto later = desktop_->run(programs_ / "veltrino", {"--send", source.string()}, service_env(),
                             desktop_->folder(), orb::test::kProgramExitTimeout);
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->status, test::ExitStatus::exited(0)) << later->stderr_text;
  ASSERT_TRUE(TestDesktop::wait_until([&] { return text_of(".drop-zone-title") == "outgoing.bin"; }, 60s))
      << text_of(".drop-zone-title");

  const auto received = peer->folders().home->path() / "received";
  std::filesystem::create_directories(received);
  auto receiver = peer_cli({"receive", "--accept-all", "--save-dir", received.string()});
  ASSERT_TRUE(receiver) << receiver.error();
  ASSERT_TRUE(TestDesktop::wait_until([&] { return holds_a_socket(receiver->pid()); }, 60s))
      << receiver->stderr_text();

  click(peer_card);
  const auto arrived = received / "outgoing.bin";
  ASSERT_TRUE(TestDesktop::wait_until(
      [&] { return test::read_text_file(arrived) == test::read_text_file(source); }, 120s))
      << gui.child().stderr_text() << receiver->stderr_text();
  EXPECT_TRUE(TestDesktop::wait_until(
      [&] { return text_of(".transfer-state").find("Transfer complete") != std::string::npos; }, 60s))
      << text_of(".transfer-state");
  (void)desktop_->screenshot("devices-tab-sent");

  // (2) The other device sends: the focused window shows the offer and opens no popup;
  // a click on Accept saves the file, and Show in Folder asks the file manager.
  ASSERT_TRUE(gui.window("main").value("focused", false));
  const auto offered = peer->folders().home->path() / "incoming.bin";
  write_noise(offered, 3'000'000, 3);
  ASSERT_NO_FATAL_FAILURE(slow_link(2));
  auto sender = peer_cli({"send", offered.string(), "--to", own_id});
  ASSERT_TRUE(sender) << sender.error();
  ASSERT_TRUE(TestDesktop::wait_until(
      [&] { return text_of(".offer-card .incoming-title").ends_with("wants to send"); }, 120s))
      << gui.child().stderr_text();
  (void)desktop_->screenshot("devices-tab-offer");
  const auto windows = gui.snapshot().value_or(nlohmann::json::array());
  for (const auto& window : windows)
    EXPECT_FALSE(window.value("label", "").starts_with("transfer-popup-")) << windows.dump();

  click(".offer-card .button-primary");
  const auto completed = wait_heard(
      gui, "transfer-complete", [](const nlohmann::json& p) { return p.value("path", "").ends_with("/incoming.bin"); });
  ASSERT_TRUE(completed) << gui.child().stderr_text();
  const std::string saved = completed->value("path", "");
  EXPECT_TRUE(TestDesktop::wait_until(
      [&] { return test::read_text_file(saved) == test::read_text_file(offered); }, 60s));

  const auto shown = desktop_->folder() / "shown.txt";
  const auto ready = desktop_->folder() / "file-manager.ready";
  auto file_manager = desktop_->spawn(FAKE_FILE_MANAGER_PATH, {shown.string(), ready.string()});
  ASSERT_TRUE(file_manager) << file_manager.error();
  ASSERT_TRUE(TestDesktop::wait_until([&] { return std::filesystem::exists(ready); }));
  ASSERT_TRUE(gui.wait_for("main", "return Array.from(document.querySelectorAll('.transfer-actions button'))"
                                   ".some((b) => b.textContent === 'Show in Folder');",
                           60s));
  ASSERT_TRUE(gui.eval("main", "Array.from(document.querySelectorAll('.transfer-actions button'))"
                               ".find((b) => b.textContent === 'Show in Folder').click(); return true;"));
  EXPECT_TRUE(TestDesktop::wait_until([&] { return test::read_text_file(shown) == "file://" + saved + "\n"; }, 60s))
      << test::read_text_file(shown);
  (void)desktop_->screenshot("devices-tab-received");
}

// The file managers' entries on a device of the LAN: each started as its file manager
// starts it hands the program the selected files' absolute paths, and the page's send
// takes them to the other device whole.
TEST_F(GuiServiceOnTheLan, EachFileManagersEntryHandsItsFilesOverAndTheyArriveAtTheOtherDevice) {
  GuiProcess gui = start();
  const std::string own_id = listening(gui);
  ASSERT_FALSE(own_id.empty()) << gui.child().stderr_text();
  ASSERT_TRUE(gui.eval("main", "window.__shares = []; await window.__VELTRINO__.listen('share-files', "
                               "(e) => window.__shares.push(e.payload)); return true;"));
  ASSERT_NO_FATAL_FAILURE(start_peer());
  ASSERT_TRUE(wait_heard(gui, "device-found", [&](const nlohmann::json& p) { return p.value("id", "") == peer_id_; }))
      << gui.child().stderr_text();
  ASSERT_TRUE(TestDesktop::wait_until([&] { return lists(*peer_client_, own_id); }, 120s));
  ASSERT_EQ(invoke(gui, "take_pending_send_files", nlohmann::json::object()),
            nlohmann::json({{"ok", nlohmann::json::array()}}));

  const auto received = peer_->folders().home->path() / "received";
  std::filesystem::create_directories(received);
  auto blake3 = [&](const std::filesystem::path& file) {
    auto ran = desktop_->run(*test::system_program("b3sum"), {"--no-names", file.string()});
    return ran && ran->status == test::ExitStatus::exited(0) ? ran->stdout_text : std::string("unread");
  };

  for (const char* kind : {"nautilus", "dolphin", "thunar"}) {
    SCOPED_TRACE(kind);
    // The command line's receive takes one transfer and ends: one per round.
    auto receiver = peer_cli({"receive", "--accept-all", "--save-dir", received.string()});
    ASSERT_TRUE(receiver) << receiver.error();
    ASSERT_TRUE(TestDesktop::wait_until([&] { return holds_a_socket(receiver->pid()); }, 60s))
        << receiver->stderr_text();
    auto installed = invoke(gui, "fm_integration_install", {{"kind", kind}, {"language", "en"}});
    ASSERT_TRUE(installed.contains("ok")) << installed.dump();
    const auto folder = desktop_->folder() / (std::string("picked by ") + kind);
    std::filesystem::create_directories(folder);
    const std::vector<std::filesystem::path> files = {folder / (std::string(kind) + " a b.txt"),
                                                      folder / (std::string(kind) + " ü&^.bin")};
    std::ofstream(files[0]) << "from " << kind;
    {
      std::ofstream out(files[1], std::ios::binary);
      std::mt19937 noise(7);
      for (int i = 0; i < 200'000; ++i) out.put(static_cast<char>(noise()));
    }
    auto launch = test::entry_launch(kind, desktop_->data_home(), desktop_->config_home(), "Send with Veltrino", files);
    ASSERT_TRUE(launch) << launch.error();
    auto ran = desktop_->run(launch->argv[0], std::vector<std::string>(launch->argv.begin() + 1, launch->argv.end()),
                             service_env(), launch->cwd, orb::test::kProgramExitTimeout);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->status, test::ExitStatus::exited(0)) << ran->stderr_text;

    const nlohmann::json paths = {files[0].string(), files[1].string()};
    ASSERT_TRUE(TestDesktop::wait_until([&] {
      return gui.eval("main", "return window.__shares.length;").value_or(0) > 0;
    })) << gui.child().stderr_text();
    EXPECT_EQ(gui.eval("main", "return window.__shares.shift();").value_or(nullptr), nlohmann::json({{"paths", paths}}));
    auto sent = invoke(gui, "send_files", {{"deviceId", peer_id_}, {"filePaths", paths}});
    ASSERT_TRUE(sent.contains("ok")) << sent.dump();
    for (const auto& file : files) {
      const auto arrived = received / file.filename();
      EXPECT_TRUE(TestDesktop::wait_until([&] { return blake3(arrived) == blake3(file); }, 120s))
          << arrived << "\n" << receiver->stderr_text() << gui.child().stderr_text();
    }
  }
}

// Device A's program in the tray beside its real service: the menu's mark shows the
// visibility the service reports and a pick in the menu reaches the service; a service
// that stops answering loses the mark after the ttl warning and gets it back when it
// goes on; the language set on the command line relabels the menu; Activate and "open"
// place the popover where the window system shows it.
TEST_F(GuiServiceOnTheLan, TheTrayFollowsTheRealServiceThroughAStopAndALanguage) {
#if defined(VELTRINO_ADDRESS_SANITIZER)
  // Under the sanitizers the program ends when WebKit tears down a page message's script
  // machine, which a long stop makes it do: UBSan's vptr check trips on JavaScriptCore's
  // own shared pointers, whose types it cannot see in the uninstrumented library.
  GTEST_SKIP() << "JavaScriptCore's teardown trips UBSan's vptr check";
#endif
  GuiProcess gui = start_in_tray();
  ASSERT_TRUE(watcher_ && !watcher_->registrations().empty());
  auto& watcher = watcher_;
  ASSERT_TRUE(logged(gui, "daemon ready")) << gui.child().stderr_text();
  const std::string item = watcher->registrations().front();

  std::map<std::string, int> ids;
  std::vector<std::string> shown;
  const auto submenu = [&] {
    shown = test::menu_lines(*watcher, item, &ids);
    return std::vector<std::string>(shown.begin() + std::min<std::size_t>(2, shown.size()),
                                    shown.begin() + std::min<std::size_t>(6, shown.size()));
  };
  // The submenu with the entry of `visibility` checked, in English or German.
  const auto marked = [](const std::string& visibility, bool german) {
    auto mark = [&](const char* mode) { return std::string(" toggle-type='checkmark' toggle-state=") +
                                               (visibility == mode ? "1" : "0"); };
    return std::vector<std::string>{
        german ? "1 'Sichtbar f\u00fcr' children-display='submenu'" : "1 'Visible to' children-display='submenu'",
        std::string(german ? "2 '\U0001F30D Alle'" : "2 '\U0001F30D Everyone'") + mark("everyone"),
        std::string(german ? "2 '\U0001F465 Nur Kontakte'" : "2 '\U0001F465 Contacts only'") + mark("contacts_only"),
        std::string(german ? "2 '\U0001F6AB Niemand'" : "2 '\U0001F6AB No one'") + mark("none"),
    };
  };
  const auto holds = [&](const std::vector<std::string>& wanted) {
    return TestDesktop::wait_until([&] { return submenu() == wanted; }, kServiceWait);
  };
  const auto reported = [&] {
    const nlohmann::json data = ask_own_service(R"({"cmd":"get_snapshot"})");
    return data.is_object() && data["snapshot"].is_object() ? data["snapshot"].value("visibility", "") : "";
  };
  const std::string first = reported();
  ASSERT_NE(first, "contacts_only");
  EXPECT_TRUE(holds(marked(first, false))) << ::testing::PrintToString(shown) << "\n" << first;
  const int open_id = ids["'Open Veltrino'"];
  ASSERT_NE(open_id, 0) << ::testing::PrintToString(shown);

  ASSERT_TRUE(watcher->menu_event(item, ids["'\U0001F465 Contacts only'"], "clicked"));
  EXPECT_TRUE(TestDesktop::wait_until([&] { return reported() == "contacts_only"; }, kServiceWait));
  EXPECT_TRUE(holds(marked("contacts_only", false))) << ::testing::PrintToString(shown);

  // The service stops answering: past the ttl the warning comes and no entry is marked;
  // going on, it is marked again.
  const auto service = service_pid();
  ASSERT_TRUE(service);
  ASSERT_EQ(::kill(*service, SIGSTOP), 0);
  // Whether the tray's own read or the page's request before it is the one kept waiting.
  EXPECT_TRUE(logged(gui, "within ttl; ")) << gui.child().stderr_text();
  EXPECT_NE(gui.child().stderr_text().find("ttl_ms=8000"), std::string::npos) << gui.child().stderr_text();
  EXPECT_TRUE(holds(marked("", false))) << ::testing::PrintToString(shown);
  ASSERT_EQ(::kill(*service, SIGCONT), 0);
  EXPECT_TRUE(holds(marked("contacts_only", false))) << ::testing::PrintToString(shown) << gui.child().stderr_text();
  EXPECT_EQ(service_pid(), service);

  ASSERT_NO_FATAL_FAILURE(cli({"config", "set", "language", "de"}));
  EXPECT_TRUE(holds(marked("contacts_only", true))) << ::testing::PrintToString(shown);
  const auto ended = gui.child().wait_exit(std::chrono::milliseconds(0));
  ASSERT_FALSE(ended) << ended->text() << "\n" << gui.child().stdout_text() << gui.child().stderr_text();

  // The popover, where xwininfo has it.
  const auto popover_at = [&](std::optional<std::pair<int, int>> at) {
    test::ScreenBox last;
    const bool held = TestDesktop::wait_until([&] {
      auto box = test::screen_box(*desktop_, test::window_xid(gui, "tray-popover"));
      if (!box) return false;
      last = *box;
      return at ? box->viewable && box->x == at->first && box->y == at->second : !box->viewable;
    });
    EXPECT_TRUE(held) << last.x << "," << last.y << " viewable " << last.viewable;
  };
  auto activated = watcher->call_item(item, "Activate", 1500, 20);
  ASSERT_TRUE(activated) << activated.error() << gui.child().stderr_text();
  popover_at(std::pair{1310, 28});
  activated = watcher->call_item(item, "Activate", 1500, 20);
  ASSERT_TRUE(activated) << activated.error();
  popover_at(std::nullopt);
  ASSERT_TRUE(watcher->menu_event(item, open_id, "clicked"));
  popover_at(std::pair{1532, 8});
  (void)desktop_->screenshot("tray-popover-lan");
  expect_no_console_error(gui);
}

// The page's commands the service left waiting for some 20 s are answered once it goes
// on, and the program lives on: it once ended on its release of a page message's
// script context after WebKit's.
TEST_F(GuiServiceOnTheLan, TheProgramOutlivesItsServiceStoppedAndGoingOn) {
#if defined(VELTRINO_ADDRESS_SANITIZER)
  // Under the sanitizers the program ends when WebKit tears down a page message's script
  // machine, which a long stop makes it do: UBSan's vptr check trips on JavaScriptCore's
  // own shared pointers, whose types it cannot see in the uninstrumented library.
  GTEST_SKIP() << "JavaScriptCore's teardown trips UBSan's vptr check";
#endif
  GuiProcess gui = start_in_tray();
  ASSERT_TRUE(logged(gui, "daemon ready")) << gui.child().stderr_text();
  ASSERT_TRUE(gui.wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;"));
  const auto service = service_pid();
  ASSERT_TRUE(service);
  ASSERT_EQ(::kill(*service, SIGSTOP), 0);
  ASSERT_TRUE(logged(gui, "within ttl; ")) << gui.child().stderr_text();
  // The stop's length is the case itself: 10 s past the first ttl warning.
  TestDesktop::wait_until([] { return false; }, 10s);
  ASSERT_EQ(::kill(*service, SIGCONT), 0);
  // A page command queued behind the held ones is answered after them; the program then
  // answers once more.
  const auto answered = invoke(gui, "get_snapshot", nlohmann::json::object());
  EXPECT_TRUE(answered.contains("ok")) << answered.dump() << gui.child().stderr_text();
  EXPECT_TRUE(gui.eval("main", "return true;")) << gui.child().stdout_text() << gui.child().stderr_text();
}

// Started minimised beside a panel's watcher, the program lives in the tray: the other
// device's offer and then its text open one stack of popups, each page naming the sender;
// Accept, clicked with the pointer, grows the offer's popup, moves the text's under it
// and saves the file exactly as it was sent; the closed offer popup leaves the text's at
// the top, and a new placement moves it at once. The windows are read as the window
// system has them.
TEST_F(GuiServiceOnTheLan, AnOfferAcceptedInItsPopupArrivesWholeAndTheStackFollows) {
  GuiProcess gui = start_in_tray();
  ASSERT_TRUE(watcher_ && !watcher_->registrations().empty());
  const std::string own_id = listening(gui);
  ASSERT_FALSE(own_id.empty()) << gui.child().stderr_text();
  EXPECT_FALSE(gui.window("main").value("visible", true));
  // Popups that ask stay for the whole test.
  ASSERT_NO_FATAL_FAILURE(cli({"config", "set", "transfer_timeout", "100000"}));

  ASSERT_NO_FATAL_FAILURE(start_peer());
  ASSERT_TRUE(TestDesktop::wait_until([&] { return lists(*peer_client_, own_id); }, 120s));
  const std::string peer_name =
      peer_client_->request(R"({"cmd":"get_snapshot"})", 30s).value().json["data"]["snapshot"].value("display_name", "");
  ASSERT_FALSE(peer_name.empty());
  const auto offered = peer_->folders().home->path() / "holiday.bin";
  {
    std::ofstream out(offered, std::ios::binary);
    std::mt19937 noise(7);
    for (int i = 0; i < 3'000'000; ++i) out.put(static_cast<char>(noise()));
  }
  // The sender's link slowed, so the popup follows a transfer of some seconds: one that
  // ends before the page's listeners settle is never shown complete (left as it is).
  auto slowed = lan_->run(2, {"tc", "qdisc", "add", "dev", "lan0", "root", "tbf", "rate", "8mbit", "burst", "64kb",
                              "latency", "500ms"});
  ASSERT_TRUE(slowed) << slowed.error();
  ASSERT_EQ(slowed->status, test::ExitStatus::exited(0)) << slowed->stderr_text;

  // The shown popup whose page shows `text`.
  const auto popup_showing = [&](const std::string& text) {
    std::string found;
    TestDesktop::wait_until([&] {
      for (const auto& window : gui.snapshot().value_or(nlohmann::json::array())) {
        const std::string label = window.value("label", "");
        if (!label.starts_with("transfer-popup-") || !window.value("visible", false)) continue;
        auto body = gui.eval(label, "return document.body.innerText;");
        if (body && body->is_string() && body->get<std::string>().find(text) != std::string::npos) found = label;
      }
      return !found.empty();
    }, 120s);
    return found;
  };
  // Waits until the window system has popup `label` at (x, y), with `height` when given.
  const auto expect_at = [&](const std::string& label, int x, int y, std::optional<int> height = std::nullopt) {
    test::ScreenBox last;
    const bool there = TestDesktop::wait_until([&] {
      auto box = test::screen_box(*desktop_, test::window_xid(gui, label));
      if (box) last = *box;
      return box && box->viewable && box->x == x && box->y == y && box->width == 400 &&
             (!height || box->height == *height);
    });
    EXPECT_TRUE(there) << label << " wanted (" << x << "," << y << ") got " << last.title << " (" << last.x << ","
                       << last.y << ") " << last.width << "x" << last.height;
    return last;
  };

  auto sender = peer_cli({"send", offered.string(), "--to", own_id});
  ASSERT_TRUE(sender) << sender.error();
  const std::string popup = popup_showing("holiday.bin");
  ASSERT_FALSE(popup.empty()) << gui.child().stderr_text();
  ASSERT_TRUE(gui.wait_for(popup, "return document.querySelector('[data-phase=asking] .button-primary')"
                                  "?.textContent === 'Accept';", 60s))
      << gui.child().stderr_text();
  EXPECT_EQ(gui.eval(popup, "return document.querySelector('.popup-title')?.textContent ?? '';").value_or(""),
            peer_name + " wants to send");
  EXPECT_EQ(expect_at(popup, 1500, 20, 160).title, "Incoming Transfer #0");

  auto texter = peer_cli({"send", "--text", "see you at eight", "--to", own_id});
  ASSERT_TRUE(texter) << texter.error();
  const std::string text = popup_showing("see you at eight");
  ASSERT_FALSE(text.empty()) << gui.child().stderr_text();
  EXPECT_EQ(gui.eval(text, "return document.querySelector('.popup-title strong')?.textContent ?? '';").value_or(""),
            peer_name);
  EXPECT_EQ(expect_at(text, 1500, 20 + 160 + 12, 230).title, "Incoming Text #1");
  (void)desktop_->screenshot("popup-offer-and-text");

  // The pointer stays on the grown popup, which holds its closing countdown.
  auto clicked = test::click_element(*desktop_, gui, popup, "const e = document.querySelector('.button-primary');");
  ASSERT_TRUE(clicked) << clicked.error();
  expect_at(popup, 1500, 20, 240);
  expect_at(text, 1500, 20 + 240 + 12);

  const auto completed = wait_heard(
      gui, "transfer-complete", [](const nlohmann::json& p) { return p.value("path", "").ends_with("/holiday.bin"); });
  ASSERT_TRUE(completed) << gui.child().stderr_text();
  auto digest = [&](const std::filesystem::path& file) {
    auto run = desktop_->run("/usr/bin/b3sum", {"--no-names", file.string()});
    return run && run->status == test::ExitStatus::exited(0) ? run->stdout_text : std::string("no digest");
  };
  const std::string sent = digest(offered);
  ASSERT_NE(sent, "no digest");
  EXPECT_TRUE(TestDesktop::wait_until([&] { return digest(completed->value("path", "")) == sent; }, 60s))
      << completed->dump();
  ASSERT_TRUE(gui.wait_for(popup, "return !!document.querySelector('[data-phase=complete]');", 60s));
  (void)desktop_->screenshot("popup-received");

  // Its dismiss button, clicked, closes the finished popup; the text's takes the top. On a
  // loaded machine a click may come before the window takes pointer input: it is given
  // again while the popup stays.
  const auto closed = [&] { return gui.window(popup).is_null(); };
  ASSERT_TRUE(TestDesktop::wait_until([&] {
    if (closed()) return true;
    (void)test::click_element(*desktop_, gui, popup, "const e = document.querySelector('.popup-close');");
    return TestDesktop::wait_until(closed, 5s);
  }, 120s)) << gui.child().stderr_text();
  expect_at(text, 1500, 20, 230);

  const nlohmann::json placement = {{"anchor", "bottom_left"}, {"offset_x", 20}, {"offset_y", 20}};
  EXPECT_EQ(invoke(gui, "set_popup_placement", {{"placement", placement}}), nlohmann::json({{"ok", nullptr}}));
  auto screen = gui.eval("main", "return screen.availTop + screen.availHeight;");
  ASSERT_TRUE(screen) << screen.error();
  expect_at(text, 20, screen->get<int>() - 20 - 230);
  EXPECT_EQ(invoke(gui, "get_popup_placement", nlohmann::json::object()), nlohmann::json({{"ok", placement}}));
  (void)desktop_->screenshot("popup-bottom-left");
  expect_no_console_error(gui);
}


// With a five-second asking time set on the command line, the other device's offer opens
// a popup that declines it by itself, and the sender hears so. The tray's left click
// opens the popover; a failed transfer's settings button there leaves the main window on
// the Settings tab and the popover unmapped. The history tab then lists the transfers,
// with a received PDF's first page and a WAV's waveform drawn in the real web view.
TEST_F(GuiServiceOnTheLan, ACountdownDeclinesThePopupAndTheHistoryPreviewsWhatArrived) {
  GuiProcess gui = start_in_tray();
  ASSERT_TRUE(watcher_ && !watcher_->registrations().empty());
  auto& watcher = watcher_;
  ASSERT_NO_FATAL_FAILURE(past_first_run(gui));
  const std::string own_id = listening(gui);
  ASSERT_FALSE(own_id.empty()) << gui.child().stderr_text();
  const std::string item = watcher->registrations().front();
  ASSERT_NO_FATAL_FAILURE(cli({"config", "set", "transfer_timeout", "5"}));
  ASSERT_NO_FATAL_FAILURE(start_peer());
  ASSERT_TRUE(TestDesktop::wait_until([&] { return lists(*peer_client_, own_id); }, 120s));
  // The pointer off the popups' corner: a hovered popup holds its countdown.
  auto away = desktop_->run(*test::system_program("xdotool"), {"mousemove", "5", "1070"});
  ASSERT_TRUE(away) << away.error();
  const auto xid_of = [&](const std::string& label) { return test::window_xid(gui, label); };

  // (1) Nobody answers: the popup's countdown declines.
  const auto late = peer_->folders().home->path() / "late.txt";
  std::ofstream(late) << "nobody will take this";
  auto sender = peer_cli({"send", late.string(), "--to", own_id});
  ASSERT_TRUE(sender) << sender.error();
  std::string popup;
  test::ScreenBox box;
  ASSERT_TRUE(TestDesktop::wait_until([&] {
    for (const auto& window : gui.snapshot().value_or(nlohmann::json::array())) {
      const std::string label = window.value("label", "");
      if (!label.starts_with("transfer-popup-")) continue;
      auto read = test::screen_box(*desktop_, window.value("xid", 0ul));
      if (read && read->viewable) {
        popup = label;
        box = *read;
      }
    }
    return !popup.empty();
  }, 120s)) << gui.child().stderr_text();
  EXPECT_EQ(box.title.rfind("Incoming Transfer #", 0), 0u) << box.title;
  EXPECT_EQ(box.width, 400);
  EXPECT_EQ(box.x, 1500);
  EXPECT_EQ(box.y, 20);
  auto declined = sender->wait_exit(120s);
  ASSERT_TRUE(declined) << sender->stderr_text();
  EXPECT_EQ(*declined, test::ExitStatus::exited(3)) << sender->stdout_text() << sender->stderr_text();
  EXPECT_NE((sender->stdout_text() + sender->stderr_text()).find("Transfer rejected by recipient"), std::string::npos)
      << sender->stdout_text() << sender->stderr_text();
  EXPECT_TRUE(TestDesktop::wait_until([&] { return gui.window(popup).is_null(); }, 60s));

  // (2) The popover from the tray; a failure's settings button hands over to the main window.
  auto activated = watcher->call_item(item, "Activate", 1500, 20);
  ASSERT_TRUE(activated) << activated.error();
  ASSERT_TRUE(TestDesktop::wait_until([&] {
    auto read = test::screen_box(*desktop_, xid_of("tray-popover"));
    return read && read->viewable && read->x == 1310 && read->y == 28;
  })) << gui.child().stderr_text();
  // A failure event, sent to every window through the shell, until the popover's devices
  // tab (listening once its page has settled) shows its card: the same transfer's card is
  // replaced, never doubled.
  const std::string settings_button = "const e = document.querySelector('.diagnosis-actions button');";
  ASSERT_TRUE(TestDesktop::wait_until([&] {
    (void)gui.eval("main", R"(
      await window.__VELTRINO__.invoke('plugin:event|emit', {event: 'transfer-failed', payload: {
        transfer_id: '6f1b2c3d-0000-4000-8000-0000000000fa',
        diagnosis: {title_key: 'error.unknown.title', body_key: 'error.unknown.body', params: {},
                    actions: [{type: 'open_settings', section: 'storage'}]}}});
      return true;)");
    return gui.wait_for("tray-popover", settings_button + " return !!e;", 3s);
  }, 120s)) << gui.child().stderr_text();
  (void)desktop_->screenshot("tray-popover-failure");
  auto clicked = test::click_element(*desktop_, gui, "tray-popover", settings_button);
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_TRUE(TestDesktop::wait_until([&] {
    auto read = test::screen_box(*desktop_, xid_of("main"));
    return read && read->viewable;
  })) << gui.child().stderr_text();
  EXPECT_TRUE(gui.wait_for("main", "return document.querySelector('.tab-active')?.textContent.trim() === 'Settings' "
                                   "&& !!document.querySelector('[data-view=settings]');"));
  EXPECT_TRUE(TestDesktop::wait_until([&] {
    auto read = test::screen_box(*desktop_, xid_of("tray-popover"));
    return read && !read->viewable;
  })) << gui.child().stderr_text();
  (void)desktop_->screenshot("settings-after-popover");

  // (3) Two files arrive, taken by the command line beside the program.
  ASSERT_NO_FATAL_FAILURE(cli({"config", "set", "transfer_timeout", "100000"}));
  const auto saved = desktop_->folder() / "saved";
  std::filesystem::create_directories(saved);
  test::EnvChanges receive_env = service_env();
  receive_env.push_back({"VELTRINO_NO_AUTOSPAWN", "1"});
  struct Arrival {
    std::string name;
    std::string bytes;
  };
  for (const Arrival& arrival : {Arrival{"report.pdf", pdf_with_rectangle()}, Arrival{"tone.wav", wav_tone()}}) {
    const std::string& name = arrival.name;
    const std::string& bytes = arrival.bytes;
    SCOPED_TRACE(name);
    auto receiver = desktop_->spawn(VELTRINO_CLI_PATH, {"receive", "--accept-all", "--save-dir", saved.string()},
                                    receive_env);
    ASSERT_TRUE(receiver) << receiver.error();
    ASSERT_TRUE(TestDesktop::wait_until([&] { return holds_a_socket(receiver->pid()); }, 60s))
        << receiver->stderr_text();
    const auto file = peer_->folders().home->path() / name;
    std::ofstream(file, std::ios::binary) << bytes;
    auto send = peer_cli({"send", file.string(), "--to", own_id});
    ASSERT_TRUE(send) << send.error();
    auto sent = send->wait_exit(120s);
    ASSERT_TRUE(sent) << send->stderr_text();
    EXPECT_EQ(*sent, test::ExitStatus::exited(0)) << send->stdout_text() << send->stderr_text();
    EXPECT_TRUE(TestDesktop::wait_until([&] { return test::read_text_file(saved / name) == bytes; }, 60s))
        << receiver->stderr_text();
  }

  ASSERT_TRUE(gui.eval("main", "Array.from(document.querySelectorAll('.tab-button'))"
                               ".find((b) => b.textContent.trim() === 'History').click(); return true;"));
  const auto names = [&] {
    return gui.eval("main", "return Array.from(document.querySelectorAll('.history-row .history-name'))"
                            ".map((e) => e.textContent.trim()).sort().join(' ');")
        .value_or("")
        .get<std::string>();
  };
  EXPECT_TRUE(TestDesktop::wait_until([&] { return names() == "late.txt report.pdf tone.wav"; }, 60s)) << names();
  EXPECT_TRUE(gui.wait_for("main", "return document.querySelector('[data-preview=audio]')?.dataset.drawn === 'true';",
                           60s))
      << gui.child().stdout_text() << gui.child().stderr_text();
  ASSERT_TRUE(gui.wait_for("main", "return document.querySelector('[data-preview=pdf]')?.dataset.drawn === 'true';",
                           60s))
      << gui.child().stdout_text() << gui.child().stderr_text();
  // The page's middle is the rectangle's blue, its corner the page's white; the canvas
  // keeps the page's 2:1 shape.
  auto drawn = gui.eval("main", R"(
    const c = document.querySelector('[data-preview=pdf]');
    const g = c.getContext('2d');
    const at = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
    return {ratio: Math.round(c.width / c.height), middle: at(c.width >> 1, c.height >> 1), corner: at(1, 1)};)");
  ASSERT_TRUE(drawn) << drawn.error();
  EXPECT_EQ((*drawn)["ratio"], 2) << drawn->dump();
  const auto near = [](const nlohmann::json& rgb, std::array<int, 3> want) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(rgb[i].get<int>() - want[i]) > 3) return false;
    return true;
  };
  EXPECT_TRUE(near((*drawn)["middle"], {51, 102, 204})) << drawn->dump();
  EXPECT_TRUE(near((*drawn)["corner"], {255, 255, 255})) << drawn->dump();
  ASSERT_TRUE(gui.eval("main", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                               "return true;"));
  (void)desktop_->screenshot("history-previews");
  expect_no_console_error(gui);
}


// A waiting offer holds the update: update_install answers "busy", the tray's item has
// the page told "update-busy" and logs no warning, the service runs on. Once the offer is
// declined the install goes ahead: it stops the service, then finds that this copy (in
// bin/, not in a versions folder) cannot update itself, and the keeper brings the
// service back.
TEST_F(GuiServiceOnTheLan, AWaitingOfferHoldsTheUpdateUntilItIsDeclined) {
  std::unique_ptr<test::StatusNotifierWatcher> watcher;
  ASSERT_TRUE(TestDesktop::wait_until([&] {
    auto started = test::StatusNotifierWatcher::start("unix:path=" + (desktop_->runtime_dir() / "bus").string(), true);
    if (started) watcher = std::move(*started);
    return watcher != nullptr;
  }));
  updater::ReleaseHost host({"198.18.0.11"});
  auto port = host.server->listen_in_namespace(lan_->netns_path(1), 0, "198.18.0.11");
  ASSERT_TRUE(port) << port.error();
  host.base_url = "https://198.18.0.11:" + std::to_string(*port);
  const auto ca_file = desktop_->folder() / "test-ca.pem";
  std::ofstream(ca_file) << host.server->authority().ca_certificate_pem;
  const updater::ReleaseSigner signer;
  const std::string archive = updater::tar_zst(updater::release_entries("0.1.6"));
  host.serve({updater::manifest_for("0.1.6", host.url("/veltrino.tar.zst"), archive.size(),
                                    signer.sign(archive, "veltrino 0.1.6 linux-x86_64")),
              archive});
  GuiProcess gui = start({"--minimized"}, {{"ORBAPPS_UPDATER", "on"},
                                           {"VELTRINO_TEST_UPDATE_ENDPOINT", host.url("/latest.json")},
                                           {"VELTRINO_TEST_UPDATE_PUBKEY", signer.pubkey()},
                                           {"VELTRINO_TEST_UPDATE_CHECK_MS", "300"},
                                           {"VELTRINO_TEST_CA_FILE", ca_file.string()}});
  const std::string own_id = listening(gui);
  ASSERT_FALSE(own_id.empty()) << gui.child().stderr_text();
  ASSERT_TRUE(logged(gui, "update ready")) << gui.child().stderr_text();
  ASSERT_TRUE(gui.eval("main", "window.__busy = []; await window.__VELTRINO__.listen('update-busy', "
                               "(e) => window.__busy.push(e.payload)); return true;"));

  ASSERT_NO_FATAL_FAILURE(start_peer());
  ASSERT_TRUE(TestDesktop::wait_until([&] { return lists(*peer_client_, own_id); }, 120s));
  const auto offered = peer_->folders().home->path() / "notes.txt";
  std::ofstream(offered) << "waiting";
  auto sender = peer_cli({"send", offered.string(), "--to", own_id});
  ASSERT_TRUE(sender) << sender.error();
  const std::string popup = wait_for_transfer_popup(gui);
  ASSERT_FALSE(popup.empty()) << gui.child().stderr_text();
  ASSERT_TRUE(gui.wait_for(popup, "return !!document.querySelector('[data-phase=asking] .button-secondary');", 60s));

  const auto service = service_pid();
  ASSERT_TRUE(service);
  const std::string install_call =
      "try { await window.__VELTRINO__.invoke('update_install'); return 'ok'; } catch (e) { return e; }";
  EXPECT_EQ(gui.eval("main", install_call).value_or(""), "busy");
  std::string item;
  ASSERT_TRUE(TestDesktop::wait_until([&] { return !watcher->registrations().empty(); }));
  item = watcher->registrations().front();
  int update_entry = -1;
  ASSERT_TRUE(TestDesktop::wait_until([&] {
    for (const auto& entry : watcher->menu_layout(item).value_or(std::vector<test::StatusNotifierWatcher::MenuEntry>{})) {
      auto label = entry.properties.find("label");
      if (label != entry.properties.end() && label->second == "'Restart to update (v0.1.6)'") update_entry = entry.id;
    }
    return update_entry >= 0;
  }));
  ASSERT_TRUE(watcher->menu_event(item, update_entry, "clicked"));
  EXPECT_TRUE(TestDesktop::wait_until(
      [&] { return gui.eval("main", "return window.__busy;").value_or(nlohmann::json()) == nlohmann::json::array({nullptr}); }))
      << gui.child().stderr_text();
  EXPECT_EQ(occurrences(gui.child().stderr_text(), "update install failed"), 0u);
  EXPECT_EQ(service_pid(), service);

  auto declined = test::click_element(*desktop_, gui, popup,
                                      "const e = document.querySelector('[data-phase=asking] .button-secondary');");
  ASSERT_TRUE(declined) << declined.error();
  std::string outcome;
  ASSERT_TRUE(TestDesktop::wait_until([&] {
    outcome = gui.eval("main", install_call).value_or("").get<std::string>();
    return outcome != "busy";
  }, 60s));
  EXPECT_EQ(outcome, "this copy of Veltrino cannot update itself: " + programs_.string() + " is not in a versions folder");
  EXPECT_TRUE(TestDesktop::wait_until([&] { return service_pid() && service_pid() != service; }, kServiceWait))
      << gui.child().stderr_text();
}

}  // namespace
}  // namespace orb::gui
