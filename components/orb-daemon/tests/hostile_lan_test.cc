// A hostile device on the test LAN against a real service: no account, no pairing,
// only packets. Device 3 floods mDNS (a thousand instances on one host refreshed by
// small packets, long-lived records under new names, announcements whose id is not
// their name), speaks from off the link, and opens stream connections whose first
// frame header declares 4 MiB it never sends. Throughout, the service on device 2
// stays small and answers its command line, finds the honest device 1 as soon as
// that device sees it, and takes a file from it whole.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orb/mesh/discovery/discovery_service.h"
#include "share_lan_fixture.h"
#include "support/netns_child.h"
#include "support/sanitizers.h"

namespace orb::daemon {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kHostile = 3;
// The service's peak resident size through every attack: about three times what it
// needs at rest (some 30 MiB). Without the bounds the mDNS flood alone took it past
// 250 MiB, and the frame headers would have held 4 MiB per connection.
[[maybe_unused]] constexpr std::uint64_t kPeakRssBound = 96ull << 20;

std::size_t hostile_devices_listed(LanDevice& device) {
  std::size_t count = 0;
  for (const auto& listed : device.snapshot_devices()) {
    if (listed.value("display_name", "").rfind("Hostile ", 0) == 0) ++count;
  }
  return count;
}

class HostileLan : public ShareLan {
 protected:
  // An attack from the hostile device, run to its end: what it printed.
  std::string attack(std::vector<std::string> args) {
    auto run = lan->run(kHostile, prepend_tool(std::move(args)), 120s);
    EXPECT_TRUE(run) << run.error();
    if (!run) return {};
    EXPECT_EQ(run->status, test::ExitStatus::exited(0)) << run->stderr_text;
    return run->stdout_text;
  }
  // The same, left running.
  test::NetnsChild attack_in_background(std::vector<std::string> args) {
    auto command = prepend_tool(std::move(args));
    auto spawned = test::NetnsChild::spawn({command[0],
                                            {command.begin() + 1, command.end()},
                                            {},
                                            std::nullopt,
                                            std::nullopt,
                                            lan->netns_path(kHostile)});
    EXPECT_TRUE(spawned) << spawned.error();
    return std::move(*spawned);
  }
  // `veltrino-cli --timeout 1 status` beside the service: it fails unless answered
  // within the second.
  bool status_answers(LanDevice& device) {
    test::EnvChanges env = {{"VELTRINO_DATA_DIR", device.daemon.data_dir().string()},
                            {"XDG_RUNTIME_DIR", device.daemon.runtime_dir().string()}};
    auto run = test::NetnsChild::run(
        {VELTRINO_CLI_PATH, {"--timeout", "1", "status"}, env, std::nullopt, device.daemon.pid()},
        20s);
    return run && run->status == test::ExitStatus::exited(0);
  }

  static std::vector<std::string> prepend_tool(std::vector<std::string> args) {
    args.insert(args.begin(), VELTRINO_HOSTILE_PEER);
    return args;
  }
};

TEST_F(HostileLan, AFloodingDeviceNeitherGrowsTheServiceNorHidesAnHonestPeer) {
  make_lan(3);
  auto& target = start(kReceiver);
  const auto hostile = lan->ipv4_address(kHostile);
  // A second on-link address, and one outside the link, for the hostile device.
  for (const char* address : {"198.19.3.3/15", "10.66.0.1/32"}) {
    auto added = lan->run(kHostile, {"ip", "addr", "add", address, "dev", "lan0"});
    ASSERT_TRUE(added && added->status == test::ExitStatus::exited(0))
        << (added ? added->stderr_text : added.error());
  }

  auto instances = attack_in_background({"mdns-instances", "--source", hostile, "--instances",
                                         "1000", "--packets", "84", "--rounds", "4"});
  auto long_lived = attack_in_background({"mdns-long-ttl", "--source", hostile, "--packets", "84"});
  auto impostors = attack_in_background({"mdns-instances", "--source", "198.19.3.3", "--instances",
                                         "1000", "--packets", "84", "--mismatched-ids"});
  std::size_t answered = 0;
  while (instances.running() || long_lived.running() || impostors.running()) {
    EXPECT_TRUE(status_answers(target)) << "status went unanswered for a second under the flood";
    ++answered;
  }
  EXPECT_GT(answered, 0u);
  EXPECT_EQ(instances.wait_exit(), test::ExitStatus::exited(0)) << instances.stderr_text();
  EXPECT_EQ(long_lived.wait_exit(), test::ExitStatus::exited(0)) << long_lived.stderr_text();
  EXPECT_EQ(impostors.wait_exit(), test::ExitStatus::exited(0)) << impostors.stderr_text();

  // From off the link, and on it with a routed TTL: neither answered nor believed
  // (before the honest device starts, whose own announcements would be heard too).
  for (const auto& [source, ttl] :
       {std::pair<std::string, std::string>{"10.66.0.1", "255"}, {hostile, "1"}}) {
    const auto said = attack({"mdns-off-link", "--source", source, "--ttl", ttl});
    EXPECT_NE(said.find("answers=0"), std::string::npos)
        << source << " ttl " << ttl << ": " << said;
  }
  EXPECT_NE(target.daemon.stdout_text().find("ignoring mDNS packets from off the link"),
            std::string::npos);
  for (const auto& listed : target.snapshot_devices()) {
    EXPECT_NE(listed.value("display_name", "").rfind("Hostile 000ff11e", 0), 0u) << listed.dump();
  }

  // The honest device: listed as soon as its own service sees the target, or nearly.
  auto& sender = start(kSender);
  ASSERT_TRUE(sender.lists(target.id)) << sender.daemon.stdout_text();
  EXPECT_TRUE(target.lists(sender.id, nullptr, 2s)) << target.snapshot_devices().dump();

  // One sender plants at most its share of devices; impostors none.
  EXPECT_LE(hostile_devices_listed(target), mesh::kMdnsDevicesPerSource);
  const auto log = target.daemon.stdout_text();
  EXPECT_NE(log.find("too many mDNS instances from one address; dropping the rest"),
            std::string::npos);

  // Stream connections that declare 4 MiB and send a byte: refused at the header.
  std::string port;
  for (const auto& listed : sender.snapshot_devices()) {
    if (listed.value("id", "") != target.id) continue;
    const std::string first = listed["addresses"][0];
    port = first.substr(first.rfind(':') + 1);
  }
  ASSERT_FALSE(port.empty());
  const auto frames = attack({"frame-headers", "--to", lan->ipv4_address(kReceiver), "--port", port,
                              "--connections", "32", "--hold-ms", "3000"});
  EXPECT_NE(frames.find("connected=32 closed=32"), std::string::npos) << frames;
  EXPECT_TRUE(status_answers(target));

  // And an honest file still arrives whole.
  const auto source = sender_files() / "after-the-flood.bin";
  write_random(source, 3 * 1024 * 1024 + 5, 7);
  const auto id = start_send({{"cmd", "send"}, {"file", source.string()}});
  ASSERT_FALSE(id.empty());
  const auto rid = accept();
  wait_share(sender, "transfer_complete", id);
  wait_share(target, "transfer_complete", rid);
  EXPECT_EQ(hash_of(save_dir(kReceiver) / "after-the-flood.bin"), hash_of(source));

  const auto peak = peak_rss(target.daemon.pid());
  RecordProperty("peak_rss_mib", static_cast<int>(peak >> 20));
#ifndef VELTRINO_ADDRESS_SANITIZER
  // Under AddressSanitizer the runtime's shadow and quarantine outweigh the service's own
  // memory, so the bound holds only for the optimised build.
  EXPECT_LT(peak, kPeakRssBound) << "peak " << (peak >> 20) << " MiB";
#endif
}

}  // namespace
}  // namespace orb::daemon
