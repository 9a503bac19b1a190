/*
 * Runs a dbus-daemon as a NetnsChild and learns from its output where it listens. start() writes a
 * configuration into the object's folder, spawns the daemon and polls its stdout file until the
 * address line is there; stop() kills the daemon.
 */
#include "support/private_bus.h"

#include <fmt/format.h>

#include <fstream>
#include <thread>

namespace orb::test {

tl::expected<std::unique_ptr<PrivateBus>, std::string> PrivateBus::start() {
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  const auto config = bus->folder_ / "bus.conf";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the daemon reads it.
  std::ofstream(config) << fmt::format(
      R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
      (bus->folder_ / "bus").string());
  auto program = system_program("dbus-daemon");
  if (!program) return tl::unexpected(std::string("dbus-daemon is not installed"));
  auto daemon = NetnsChild::spawn({.program = *program,
                                   .args = {"--nofork", "--config-file=" + config.string(), "--print-address=1"},
                                   .env = {},
                                   .working_dir = std::nullopt,
                                   .network_of = std::nullopt});
  if (!daemon) return tl::unexpected("dbus-daemon: " + daemon.error());
  // The bus object owns the daemon from here on, so an error return below ends it too.
  bus->daemon_.emplace(std::move(*daemon));
  // The daemon prints its address once it listens.
  const auto deadline = std::chrono::steady_clock::now() + kProgramExitTimeout;
  for (;;) {
    const std::string out = bus->daemon_->stdout_text();
    // Only a finished line counts, since a read may catch the address half written.
    if (const auto end = out.find('\n'); end != std::string::npos) {
      bus->address_ = out.substr(0, end);
      break;
    }
    if (!bus->daemon_->running() || std::chrono::steady_clock::now() > deadline) {
      return tl::unexpected("dbus-daemon did not start: " + bus->daemon_->stderr_text());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return bus;
}

void PrivateBus::stop() {
  if (daemon_) daemon_->kill_and_reap();
}

}  // namespace orb::test
