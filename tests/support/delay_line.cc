/*
 * Builds the delayed link inside the hub namespace step by step, and the order matters. The taps
 * are created and attached to their bridges first, then the device is moved, then the switch is
 * started and waited for, and last the wire, which plugs into the switch's control folder. Each
 * step returns its error at once, and the two programs are handed to the DelayLine only when both
 * are ready.
 */
#include "support/delay_line.h"

#include <fmt/format.h>

#include <filesystem>
#include <thread>

namespace orb::test {
namespace {

namespace fs = std::filesystem;

// Waits until `ready` holds, the program ended, or the default timeout passed.
tl::expected<void, std::string> wait_for(NetnsChild& program, std::string_view what,
                                         const std::function<bool()>& ready) {
  // The limit is four times kDefaultTimeout, for one program. `ready` is asked before the other
  // tests, so a condition that already holds succeeds at once.
  const auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout * 4;
  while (!ready()) {
    if (!program.running()) {
      return tl::unexpected(fmt::format("{} ended before it was ready: {}{}", what,
                                        program.stderr_text(), program.stdout_text()));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return tl::unexpected(fmt::format("{} was not ready in time: {}{}", what,
                                        program.stderr_text(), program.stdout_text()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

}  // namespace

tl::expected<DelayLine, std::string> DelayLine::insert(TestLan& lan, std::size_t device,
                                                       std::chrono::milliseconds delay) {
  auto shell = system_program("sh");
  auto sleeper = system_program("sleep");
  auto vde_switch = system_program("vde_switch");
  auto wirefilter = system_program("wirefilter");
  // All programs are looked up before the LAN is touched, so a missing one leaves it unchanged.
  if (!shell || !sleeper) return tl::unexpected(std::string("no sh or sleep program"));
  if (!vde_switch) return tl::unexpected(std::string("no vde_switch (Debian package vde-switch)"));
  if (!wirefilter) {
    return tl::unexpected(std::string("no wirefilter (Debian package vde-wirefilter)"));
  }
  const std::string hub = lan.hub_namespace_name();
  // Read before the move below, because the wire's tap has to join the bridge the device is
  // leaving.
  const std::string old_bridge = lan.bridge_of(device);

  DelayLine line;
  auto bridge = lan.add_bridge();
  if (!bridge) return tl::unexpected(bridge.error());
  line.bridge_ = *bridge;
  // Named after the bridge, so several lines in one hub never clash.
  const std::string switch_tap = fmt::format("dl{}a", line.bridge_);
  const std::string wire_tap = fmt::format("dl{}b", line.bridge_);
  for (const auto& [tap, bridge_name] : {std::pair{switch_tap, line.bridge_},
                                         std::pair{wire_tap, old_bridge}}) {
    for (std::vector<std::string> command :
         {std::vector<std::string>{"ip", "tuntap", "add", "dev", tap, "mode", "tap"},
          std::vector<std::string>{"ip", "link", "set", tap, "master", bridge_name},
          std::vector<std::string>{"ip", "link", "set", tap, "up"}}) {
      auto done = lan.run_expecting_success(hub, std::move(command));
      if (!done) return tl::unexpected(done.error());
    }
  }
  // From here the device is cut off until the wire carries frames.
  auto moved = lan.move_to_bridge(device, line.bridge_);
  if (!moved) return tl::unexpected(moved.error());

  line.sockets_ = std::make_unique<TempDir>("vt-dl");
  const fs::path control = *line.sockets_ / "switch";
  // The command goes to the shell unquoted, so the paths in it must hold no spaces or shell
  // characters.
  const auto start = [&](const std::string& command) {
    SpawnOptions options;
    options.program = *shell;
    // Both programs read commands from their standard input and quit at its end.
    options.args = {"-c", fmt::format("{} infinity | {}", sleeper->native(), command)};
    options.network_namespace = lan.hub_netns_path();
    return NetnsChild::spawn(options);
  };
  // A tap has no carrier until a program opens it, so LOWER_UP shows that the program is attached.
  // A failed `ip` call counts as not ready and is tried again.
  const auto carrier = [&](const std::string& tap) {
    return [&lan, hub, tap] {
      auto shown = lan.run_in_namespace(hub, {"ip", "-o", "link", "show", tap});
      return shown && shown->stdout_text.find("LOWER_UP") != std::string::npos;
    };
  };

  auto switch_program =
      start(fmt::format("{} --hub --tap {} --sock {}", vde_switch->native(), switch_tap,
                        control.native()));
  if (!switch_program) return tl::unexpected(switch_program.error());
  // Both are needed: the wire connects through the control socket, and the tap links the switch to
  // the new bridge.
  auto switch_ready = wait_for(*switch_program, "vde_switch", [&] {
    std::error_code ignored;
    return fs::exists(control / "ctl", ignored) && carrier(switch_tap)();
  });
  if (!switch_ready) return tl::unexpected(switch_ready.error());

  // A delay of 50 ms becomes "-d 50" and adds about 100 ms to a round trip.
  auto wire = start(fmt::format("{} -v {}:tap://{} -d {}", wirefilter->native(),
                                control.native(), wire_tap, delay.count()));
  if (!wire) return tl::unexpected(wire.error());
  auto wire_ready = wait_for(*wire, "wirefilter", carrier(wire_tap));
  if (!wire_ready) return tl::unexpected(wire_ready.error());

  line.programs_.push_back(std::move(*wire));
  line.programs_.push_back(std::move(*switch_program));
  return line;
}

}  // namespace orb::test
