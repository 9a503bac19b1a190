// The desktop program alone on a test desktop: a copy of `veltrino` in a folder with no
// orb-daemon beside it (so it starts none), a data folder of the test's own, and, when a
// test wants one, a rule-mode stand-in for the service on the socket the program looks for.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "orb/proto/paths.h"
#include "support/desktop_rig.h"
#include "support/gui_process.h"
#include "support/scripted_service.h"

namespace orb::gui::test {

class LoneProgram : public ::testing::Test {
 protected:
  // The desktop in a fresh network namespace, or in the one bound at `network_namespace`.
  void start_desktop(std::optional<std::filesystem::path> network_namespace = std::nullopt) {
    auto started = orb::test::TestDesktop::start(std::move(network_namespace));
    ASSERT_TRUE(started) << started.error();
    desktop_ = std::move(*started);
    data_ = desktop_->folder() / "data";
    std::filesystem::create_directories(data_);
    program_ = orb::test::place_program(VELTRINO_GUI_PATH, desktop_->folder() / "alone");
  }

  std::filesystem::path socket_path() const {
    proto::PathsEnvironment paths;
    paths.data_dir = data_.string();
    paths.xdg_runtime_dir = desktop_->runtime_dir().string();
    return proto::paths_socket_path(paths);
  }

  void serve(std::vector<orb::test::ServiceRule> rules) {
    std::filesystem::create_directories(socket_path().parent_path());
    auto service = orb::test::ScriptedService::start_rules(socket_path(), std::move(rules));
    ASSERT_TRUE(service) << service.error();
    service_ = std::move(*service);
  }

  // The desktop with xdotool found, a stand-in that answers every setting read with none
  // and every other request with ok, and the program started against it.
  void start_with_quiet_service() {
    start_desktop();
    auto xdotool = orb::test::system_program("xdotool");
    ASSERT_TRUE(xdotool) << "xdotool is not installed";
    xdotool_ = *xdotool;
    serve({
        {R"("cmd":"get_setting")", orb::test::response_line(R"({"type":"setting_value","key":"k","value":null})")},
        {R"("cmd":")", orb::test::response_line(R"({"type":"ok"})")},
    });
    start_program();
  }

  // `veltrino --minimized` on the data folder, with `extra` in its environment.
  void start_program(const orb::test::EnvChanges& extra = {}) {
    orb::test::EnvChanges env = {
        {"VELTRINO_DATA_DIR", data_.string()},
        {"VELTRINO_CRASH_DSN", std::nullopt},
        {"ORBAPPS_UPDATER", "off"},
    };
    env.insert(env.end(), extra.begin(), extra.end());
    auto gui = orb::test::GuiProcess::start(*desktop_, program_, {"--minimized"}, env, desktop_->folder());
    ASSERT_TRUE(gui) << gui.error();
    gui_.emplace(std::move(*gui));
  }

  // The main page loaded and the event bridge connected to the stand-in.
  void wait_loaded_and_connected() {
    ASSERT_TRUE(gui_->wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;"))
        << gui_->child().stderr_text();
    ASSERT_TRUE(orb::test::TestDesktop::wait_until([&] {
      return gui_->child().stderr_text().find("event bridge connected to daemon") != std::string::npos;
    })) << gui_->child().stderr_text();
  }

  // The bridge reads events a little after it connects: a harmless event, pushed until
  // the main page hears it, shows that the next one pushed once will be read.
  void wait_events_reach_the_page() {
    ASSERT_TRUE(gui_->wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;"))
        << gui_->child().stderr_text();
    ASSERT_TRUE(gui_->eval("main", "window.__lost = []; await window.__VELTRINO__.listen('device-lost', "
                                   "(e) => window.__lost.push(e.payload)); return true;"));
    ASSERT_TRUE(orb::test::TestDesktop::wait_until([&] {
      service_->push(
          orb::test::event_line(R"({"type":"device_lost","device_id":"6f1b2c3d-0000-4000-8000-0000000000ff"})"));
      return gui_->eval("main", "return window.__lost.length > 0;").value_or(false) == true;
    })) << gui_->child().stderr_text();
  }

  std::unique_ptr<orb::test::TestDesktop> desktop_;
  std::filesystem::path xdotool_;
  std::filesystem::path data_;
  std::filesystem::path program_;
  std::unique_ptr<orb::test::ScriptedService> service_;
  std::optional<orb::test::GuiProcess> gui_;
};

}  // namespace orb::gui::test
