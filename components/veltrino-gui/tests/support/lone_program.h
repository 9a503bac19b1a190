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

  std::unique_ptr<orb::test::TestDesktop> desktop_;
  std::filesystem::path data_;
  std::filesystem::path program_;
  std::unique_ptr<orb::test::ScriptedService> service_;
  std::optional<orb::test::GuiProcess> gui_;
};

}  // namespace orb::gui::test
