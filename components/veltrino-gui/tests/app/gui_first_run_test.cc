// The first start of the program on a test desktop with its own service: the first-run
// flow and its tour driven by real pointer clicks and typing, the trimmed name and the
// asking switch reaching the service, the Nautilus entry added from its step, then
// "Start at login" in the settings tab writing and removing the login entry.
#include <gtest/gtest.h>

#include <fstream>

#include "support/desktop_rig.h"
#include "support/dialog_keys.h"
#include "support/gui_process.h"
#include "support/pointer.h"

namespace orb::gui {
namespace {

using orb::test::GuiProcess;
using orb::test::TestDesktop;
using namespace std::chrono_literals;

constexpr auto kPageWait = 90s;


std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

class GuiFirstRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestDesktop::start();
    ASSERT_TRUE(started) << started.error();
    desktop_ = std::move(*started);
    programs_ = desktop_->folder() / "bin";
    data_ = desktop_->folder() / "data";
    std::filesystem::create_directories(data_);
    test::place_program(VELTRINO_GUI_PATH, programs_);
    test::place_program(ORB_DAEMON_PATH, programs_);
    // Nautilus is found on PATH as the desktop's file manager; the machine's own one
    // stands in a folder of its own so nothing else on the PATH decides the step.
    const auto nautilus = test::system_program("nautilus");
    ASSERT_TRUE(nautilus) << "nautilus is not installed";
    file_managers_ = desktop_->folder() / "file-managers";
    std::filesystem::create_directories(file_managers_);
    std::filesystem::create_symlink(*nautilus, file_managers_ / "nautilus");
  }
  void TearDown() override { test::end_service(data_); }

  test::EnvChanges service_env() const {
    test::EnvChanges env = test::gui_service_env(data_);
    env.emplace_back("XDG_CURRENT_DESKTOP", "GNOME");
    env.emplace_back("PATH", file_managers_.string() + ":/usr/bin:/bin");
    return env;
  }

  // The first element that matches and, when given, whose text is `text`.
  static std::string find_js(const std::string& selector, const std::string& text) {
    return "const e = Array.from(document.querySelectorAll(" + quoted(selector) +
           ")).find((x) => " + (text.empty() ? "true" : "x.textContent.trim() === " + quoted(text)) + ");";
  }

  void xdotool(std::vector<std::string> args) {
    auto ran = desktop_->run(*test::system_program("xdotool"), std::move(args));
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(ran->status, test::ExitStatus::exited(0)) << ran->stderr_text;
  }

  // A real pointer click at the centre of an element, once it is there and enabled.
  void click(GuiProcess& gui, const std::string& selector, const std::string& text = "") {
    ASSERT_TRUE(gui.wait_for("main", find_js(selector, text) + " return !!e && !e.disabled;", kPageWait))
        << selector << " " << text << "\n" << gui.child().stderr_text();
    auto clicked = test::click_element(*desktop_, gui, "main", find_js(selector, text));
    ASSERT_TRUE(clicked) << clicked.error();
  }

  bool shows(GuiProcess& gui, const std::string& selector, const std::string& text) {
    return gui.wait_for("main", find_js(selector, text) + " return !!e;", kPageWait);
  }

  // The setting's value as the command line reads it (JSON when its output is no terminal).
  std::string setting(const std::string& key) {
    auto got = desktop_->run(VELTRINO_CLI_PATH, {"config", "get", key, "--json"}, service_env());
    if (!got) return got.error();
    const auto reply = nlohmann::json::parse(got->stdout_text, nullptr, false);
    return reply.is_object() && reply["value"].is_string() ? reply["value"].get<std::string>() : got->stdout_text;
  }

  std::unique_ptr<TestDesktop> desktop_;
  std::filesystem::path programs_;
  std::filesystem::path data_;
  std::filesystem::path file_managers_;
};

TEST_F(GuiFirstRun, TheFirstRunFlowStoresTheNameAndSettingsSwitchStartAtLogin) {
  auto started = GuiProcess::start(*desktop_, programs_ / "veltrino", {}, service_env(), desktop_->folder());
  ASSERT_TRUE(started) << started.error();
  GuiProcess gui = std::move(*started);

  ASSERT_TRUE(shows(gui, ".onboarding-title", "Tap a device to send")) << gui.child().stderr_text();
  (void)desktop_->screenshot("first-run-intro");
  // The program starts its service beside it; the steps write through it.
  ASSERT_TRUE(gui.wait_for("main",
                           "try { await window.__VELTRINO__.invoke('get_setting', {key: 'display_name'}); "
                           "return true; } catch (e) { return false; }",
                           kPageWait))
      << gui.child().stderr_text();
  for (int page = 0; page < 3; ++page) {
    ASSERT_NO_FATAL_FAILURE(click(gui, ".onboarding-primary", "Next"));
    ASSERT_TRUE(gui.wait_for("main", "return document.querySelectorAll('.dot-current').length === 1 && "
                                     "Array.from(document.querySelectorAll('.dot')).indexOf(document.querySelector('.dot-current')) === " +
                                         std::to_string(page + 1) + ";",
                             kPageWait));
  }
  ASSERT_NO_FATAL_FAILURE(click(gui, ".onboarding-primary", "Set up this device"));

  ASSERT_TRUE(shows(gui, ".onboarding-title", "Name this device"));
  ASSERT_NO_FATAL_FAILURE(click(gui, ".onboarding-card input"));
  ASSERT_NO_FATAL_FAILURE(xdotool({"key", "ctrl+a", "BackSpace"}));
  ASSERT_NO_FATAL_FAILURE(xdotool({"type", "--delay", "20", "  Field Desk  "}));
  ASSERT_TRUE(gui.wait_for("main", "return document.querySelector('.onboarding-card input').value === '  Field Desk  ';",
                           kPageWait));
  (void)desktop_->screenshot("first-run-name");
  ASSERT_NO_FATAL_FAILURE(click(gui, ".onboarding-primary", "Continue"));
  ASSERT_TRUE(shows(gui, ".onboarding-title", "Choose your look"))
      << gui.eval("main", "return document.querySelector('.onboarding-card').textContent;").value_or(nullptr).dump()
      << gui.child().stderr_text();
  EXPECT_EQ(setting("display_name"), "Field Desk");

  ASSERT_NO_FATAL_FAILURE(click(gui, ".onboarding-primary", "Continue"));
  ASSERT_TRUE(shows(gui, ".onboarding-title", "Who can see this device?"));
  ASSERT_NO_FATAL_FAILURE(click(gui, ".onboarding-primary", "Continue"));
  ASSERT_TRUE(shows(gui, ".onboarding-title", "Sign in for more")) << gui.child().stderr_text();
  ASSERT_NO_FATAL_FAILURE(click(gui, ".onboarding-secondary", "Skip for now"));

  // The folder is chosen in the system's folder dialog, typed as a keyboard user would.
  ASSERT_TRUE(shows(gui, ".onboarding-title", "Where should files go?"));
  const auto chosen = desktop_->folder() / "Received files";
  std::filesystem::create_directories(chosen);
  ASSERT_NO_FATAL_FAILURE(click(gui, ".folder-button"));
  auto answered = test::answer_dialog_by_typing(*desktop_, "Choose folder", chosen.string(), [&] {
    return gui.eval("main", find_js(".folder-button .mono", chosen.string()) + " return !!e;").value_or(false) ==
           true;
  });
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_TRUE(TestDesktop::wait_until([&] { return setting("save_dir") == chosen.string(); }))
      << setting("save_dir");
  ASSERT_NO_FATAL_FAILURE(click(gui, ".onboarding-primary", "Continue"));

  // Nautilus holds no entry yet: the step adds the per-user script.
  ASSERT_TRUE(shows(gui, ".fm-title", "Send from your file manager")) << gui.child().stderr_text();
  const auto script = desktop_->data_home() / "nautilus" / "scripts" / "Send with Veltrino";
  EXPECT_FALSE(std::filesystem::exists(script));
  ASSERT_NO_FATAL_FAILURE(click(gui, ".fm-buttons button", "Add to right-click menu"));
  ASSERT_TRUE(shows(gui, ".fm-message", "Already set up on this computer")) << gui.child().stderr_text();
  (void)desktop_->screenshot("first-run-file-manager");
  EXPECT_TRUE(std::filesystem::exists(script));
  // The script starts this program with the files Nautilus hands it.
  EXPECT_NE(test::read_text_file(script).find("'" + (programs_ / "veltrino").string() + "' --send \"$@\""),
            std::string::npos)
      << test::read_text_file(script);
  ASSERT_NO_FATAL_FAILURE(click(gui, ".fm-buttons button", "Got it"));

  ASSERT_TRUE(shows(gui, ".onboarding-title", "You're all set")) << gui.child().stderr_text();
  EXPECT_EQ(setting("ask_save_location"), "false");
  ASSERT_NO_FATAL_FAILURE(click(gui, ".onboarding-primary", "Start using Veltrino"));
  ASSERT_TRUE(shows(gui, ".tour-bubble button", "Skip"));
  (void)desktop_->screenshot("first-run-tour");
  ASSERT_NO_FATAL_FAILURE(click(gui, ".tour-bubble button", "Skip"));
  ASSERT_TRUE(gui.wait_for("main", "return !document.querySelector('.tour') && localStorage.getItem('onboarded') === 'true';",
                           kPageWait));

  // Settings: the login entry comes and goes with the switch, and passes --minimized.
  ASSERT_NO_FATAL_FAILURE(click(gui, ".tab-button", "Settings"));
  const std::string login_switch = "[role=switch][aria-label=\"Start at login\"]";
  ASSERT_TRUE(gui.wait_for("main", "const s = document.querySelector('" + login_switch +
                                       "'); if (!s) return false; s.scrollIntoView({block: 'center'}); "
                                       "return s.getAttribute('aria-checked') === 'false';",
                           kPageWait));
  const auto entry_folder = desktop_->config_home() / "autostart";
  auto entry_text = [&] {
    std::string text;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(entry_folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      if (it->path().extension() == ".desktop") text += test::read_text_file(it->path());
    }
    return text;
  };
  // The switch is pressed in the page: a pointer click far down the scrolled settings
  // missed it on a loaded machine, and what is checked here is the entry it makes.
  const auto press_login_switch = [&] {
    return gui.eval("main", "document.querySelector('" + login_switch + "').click(); return true;");
  };
  ASSERT_TRUE(press_login_switch());
  ASSERT_TRUE(TestDesktop::wait_until([&] { return entry_text().find("--minimized") != std::string::npos; }, kPageWait))
      << entry_text();
  ASSERT_TRUE(shows(gui, ".toast", "Saved"));
  (void)desktop_->screenshot("settings-start-at-login");
  ASSERT_TRUE(press_login_switch());
  EXPECT_TRUE(TestDesktop::wait_until([&] { return entry_text().empty(); }, kPageWait)) << entry_text();
}

}  // namespace
}  // namespace orb::gui
