// Closing the main window through the window manager (openbox's close key on the focused
// window) in the real program: the window is hidden, not destroyed, and the first close
// of the run, only that one, tells every window that the program runs on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/desktop_rig.h"
#include "support/gui_process.h"
#include "support/lone_program.h"
#include "support/scripted_service.h"

namespace orb::gui {
namespace {

using orb::test::TestDesktop;

class GuiWindowEvents : public test::LoneProgram {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_with_quiet_service());
    ASSERT_TRUE(gui_->wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;"))
        << gui_->child().stderr_text();
  }

  void xdotool(std::vector<std::string> args) {
    auto result = desktop_->run(xdotool_, std::move(args), {}, std::nullopt, orb::test::kProgramExitTimeout);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, orb::test::ExitStatus::exited(0)) << result->stderr_text;
  }

  // The main window shown and given the focus, then closed by the window manager.
  void close_main() {
    ASSERT_TRUE(gui_->eval("main", "await window.__VELTRINO__.invoke('plugin:window|show', {}); return true;"));
    std::string xid;
    ASSERT_TRUE(TestDesktop::wait_until([&] {
      const auto window = gui_->window("main");
      if (window["visible"] != true || window.value("xid", 0UL) == 0) return false;
      xid = std::to_string(window["xid"].get<unsigned long>());
      return true;
    }));
    xdotool({"windowactivate", "--sync", xid});
    ASSERT_TRUE(TestDesktop::wait_until([&] { return gui_->window("main")["focused"] == true; }));
    xdotool({"key", "alt+F4"});
    ASSERT_TRUE(TestDesktop::wait_until([&] { return gui_->window("main")["visible"] == false; }))
        << gui_->window("main").dump();
  }

};

TEST_F(GuiWindowEvents, ClosingTheMainWindowHidesItAndTellsOncePerRun) {
  ASSERT_TRUE(gui_->eval("main", "window.__heard = []; await window.__VELTRINO__.listen('tray-notification', "
                                 "(e) => window.__heard.push(e.payload)); await window.__VELTRINO__.listen('marker', "
                                 "(e) => window.__heard.push('marker')); return true;"));
  close_main();
  ASSERT_TRUE(TestDesktop::wait_until(
      [&] { return gui_->eval("main", "return window.__heard.length;").value_or(0) == 1; }));
  EXPECT_EQ(gui_->eval("main", "return window.__heard;").value_or(nullptr),
            nlohmann::json::array({"Veltrino is still running in the system tray"}));

  // A second close only hides it: a marker sent after it arrives with no notice before it.
  close_main();
  ASSERT_TRUE(gui_->eval("main", "await window.__VELTRINO__.emit('marker', null); return true;"));
  ASSERT_TRUE(TestDesktop::wait_until(
      [&] { return gui_->eval("main", "return window.__heard.length;").value_or(0) >= 2; }));
  EXPECT_EQ(gui_->eval("main", "return window.__heard;").value_or(nullptr),
            nlohmann::json::array({"Veltrino is still running in the system tray", "marker"}));
  EXPECT_TRUE(gui_->window("main").is_object()) << "the main window lives on";
}

}  // namespace
}  // namespace orb::gui
