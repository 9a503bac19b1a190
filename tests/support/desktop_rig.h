// A desktop of the test's own: Xvfb on a display number it claims for itself, openbox
// managing its windows and a private session bus, all inside a fresh network namespace
// or a device of the test LAN (so even the X server's abstract socket is the test's
// alone), with HOME and every XDG folder in a test folder. Programs started through it
// see only this desktop. The bus listens at $XDG_RUNTIME_DIR/bus, and
// DBUS_SESSION_BUS_ADDRESS names it; it allows everything and starts no services.
// Everything stops when the object goes, also after a failure.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "support/netns_child.h"
#include "support/temp_dir.h"

namespace orb::test {

class TestDesktop {
 public:
  // In a fresh network namespace, or in the one bound at `network_namespace` (a device
  // of the test LAN, so that the desktop's programs reach the LAN's other devices).
  static tl::expected<std::unique_ptr<TestDesktop>, std::string> start(
      std::optional<std::filesystem::path> network_namespace = std::nullopt);
  TestDesktop(const TestDesktop&) = delete;
  TestDesktop& operator=(const TestDesktop&) = delete;
  ~TestDesktop();

  const std::filesystem::path& folder() const { return folder_.path(); }
  std::filesystem::path home() const { return folder_ / "home"; }
  std::filesystem::path runtime_dir() const { return folder_ / "run"; }
  std::filesystem::path data_home() const { return home() / ".local" / "share"; }
  std::filesystem::path config_home() const { return home() / ".config"; }
  std::string display() const { return display_; }

  // The environment of a program on this desktop, with `extra` applied after it.
  EnvChanges environment(const EnvChanges& extra = {}) const;

  // A program on this desktop, in its network namespace.
  tl::expected<NetnsChild, std::string> spawn(const std::filesystem::path& program,
                                              std::vector<std::string> args,
                                              const EnvChanges& extra = {},
                                              std::optional<std::filesystem::path> cwd = std::nullopt) const;
  // The same, waiting for its end.
  tl::expected<RunResult, std::string> run(const std::filesystem::path& program,
                                           std::vector<std::string> args,
                                           const EnvChanges& extra = {},
                                           std::optional<std::filesystem::path> cwd = std::nullopt,
                                           std::chrono::milliseconds timeout = kDefaultTimeout) const;

  // The whole screen as a PNG under the test folder ("import -window root").
  tl::expected<std::filesystem::path, std::string> screenshot(const std::string& name) const;

  // The colour of one pixel of a PNG as "r,g,b" in 0..255.
  tl::expected<std::string, std::string> pixel(const std::filesystem::path& png, int x, int y) const;

  // Waits until `check` holds, asking again after each short pause; false at `timeout`.
  static bool wait_until(const std::function<bool()>& check,
                         std::chrono::milliseconds timeout = kProgramExitTimeout);

 private:
  TestDesktop() : folder_("veltrino-desk") {}

  TempDir folder_;
  // The lock that holds this desktop's display number against the other tests' desktops.
  int display_claim_ = -1;
  std::string display_;
  std::optional<NetnsChild> xvfb_;
  std::optional<NetnsChild> openbox_;
  std::optional<NetnsChild> bus_;
};

}  // namespace orb::test
