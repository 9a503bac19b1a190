// veltrino-cli run the way a person runs it beside a service: on a terminal, in the
// service's network namespace, on its data and runtime folders, never starting a
// service of its own; passwords typed at its prompts once it has turned echo off.
#pragma once

#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/pty_child.h"

namespace orb::daemon {

struct CliRun {
  std::string output;
  int status = -1;

  bool shows(std::string_view text) const { return output.find(text) != std::string::npos; }
};

// Runs veltrino-cli with `args` to its end; each of `passwords` is typed at the next
// password prompt. `env` is applied after the folders.
inline CliRun cli_on_terminal(const test::DaemonProcess& daemon, std::vector<std::string> args,
                              std::vector<std::string> passwords = {}, test::EnvChanges env = {},
                              std::chrono::milliseconds wait = std::chrono::seconds(60)) {
  using namespace std::chrono_literals;
  test::PtyOptions options;
  options.program = VELTRINO_CLI_PATH;
  options.args = std::move(args);
  options.env = {{"VELTRINO_DATA_DIR", daemon.data_dir().string()},
                 {"XDG_RUNTIME_DIR", daemon.runtime_dir().string()},
                 {"VELTRINO_NO_AUTOSPAWN", "1"}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  options.network_of = daemon.pid();
  auto child = test::PtyChild::spawn(options);
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  std::size_t prompts = 0;
  for (const auto& password : passwords) {
    const bool prompted = child->wait_for_output(
        [&](std::string_view shown) {
          std::size_t count = 0;
          for (auto at = shown.find("assword: "); at != std::string_view::npos;
               at = shown.find("assword: ", at + 1))
            ++count;
          return count > prompts;
        },
        wait);
    EXPECT_TRUE(prompted) << child->output();
    ++prompts;
    for (int i = 0; i < 2000; ++i) {
      auto mode = child->terminal_mode();
      if (mode && (mode->c_lflag & ECHO) == 0) break;
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(child->type(password + "\r"));
  }
  auto status = child->wait_exit(wait);
  EXPECT_TRUE(status) << child->output();
  CliRun run;
  run.output = child->output();
  run.status = status && status->exit_code ? *status->exit_code : -1;
  return run;
}

}  // namespace orb::daemon
