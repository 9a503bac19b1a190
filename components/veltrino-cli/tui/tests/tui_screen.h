// The real veltrino-cli's interactive mode on a pty, its output fed into a screen model
// as it comes, and the environment it runs with beside a real orb-daemon (that
// service's folders, nothing of the user's).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/daemon_process.h"
#include "support/pty_child.h"
#include "support/screen_model.h"

namespace orb::tui::testing_support {

class TuiScreen {
 public:
  TuiScreen(test::PtyChild child, std::uint16_t columns, std::uint16_t rows)
      : child_(std::move(child)), model_(columns, rows) {}

  bool wait_for(const std::function<bool(const test::ScreenModel&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return child_.wait_for_output(
               [&](std::string_view output) {
                 model_.feed(output.substr(fed_));
                 fed_ = output.size();
                 return model_.failed() || done(model_);
               },
               timeout) &&
           !model_.failed();
  }
  bool wait_for_text(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait_for([text](const test::ScreenModel& m) { return m.find(text).has_value(); }, timeout);
  }
  void type(std::string_view keys) { ASSERT_TRUE(child_.type(keys).has_value()); }
  void resize(std::uint16_t columns, std::uint16_t rows) {
    // The model takes the new size first, as a terminal would before the program redraws.
    wait_for([](const test::ScreenModel&) { return true; }, std::chrono::milliseconds(0));
    model_.resize(columns, rows);
    ASSERT_TRUE(child_.resize(columns, rows).has_value());
  }
  const test::ScreenModel& model() const { return model_; }
  test::PtyChild& child() { return child_; }
  std::string dump() const { return model_.text() + "\n[model: " + model_.error() + "]"; }

 private:
  test::PtyChild child_;
  test::ScreenModel model_;
  std::size_t fed_ = 0;
};

// The UI's environment: the service's folders and server address as given, nothing of
// the user's, English, and no start of a service of its own.
inline test::EnvChanges tui_env(const std::filesystem::path& data_dir,
                                const std::filesystem::path& runtime_dir,
                                const std::filesystem::path& home, const std::string& server_url) {
  return {{"VELTRINO_DATA_DIR", data_dir.string()},
          {"XDG_RUNTIME_DIR", runtime_dir.string()},
          {"HOME", home.string()},
          {"VELTRINO_SERVER_URL", server_url},
          {"VELTRINO_NO_AUTOSPAWN", "1"},
          {"ORBAPPS_UPDATER", "off"},
          {"VELTRINO_CRASH_DSN", std::nullopt},
          {"TERM", "xterm-256color"},
          {"LANG", std::nullopt},
          {"LC_ALL", std::nullopt},
          {"LC_MESSAGES", std::nullopt}};
}

// Beside `daemon`; `autospawn` lets the UI start the service itself (from the
// orb-daemon beside the test).
inline test::EnvChanges tui_env(const test::DaemonProcess& daemon, bool autospawn = false) {
  test::EnvChanges changes = tui_env(daemon.data_dir(), daemon.runtime_dir(),
                                     daemon.folders().home->path(), daemon.server_url());
  if (autospawn) {
    changes.push_back({"VELTRINO_NO_AUTOSPAWN", std::nullopt});
    changes.push_back({"PATH", test::orb_daemon_path().parent_path().string() + ":/usr/bin:/bin"});
  }
  return changes;
}

}  // namespace orb::tui::testing_support
