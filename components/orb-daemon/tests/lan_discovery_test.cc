// Real services on the test LAN finding one another: each device runs orb-daemon in a
// namespace of its own on one bridge, and what a client of one service sees of the
// others (snapshot devices, device_found, device_lost) is checked as a user would see
// it: found within seconds, renamed in place, hidden and back, gone on a stop, dropped
// when killed, never dropped while alive.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_options.h"
#include "lan_device.h"
#include "orb/mesh/discovery/discovered_device.h"
#include "orb/mesh/discovery/mdns/responder.h"
#include "support/daemon_process.h"
#include "support/netns_child.h"
#include "support/test_lan.h"

namespace orb::daemon {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;
using Clock = std::chrono::steady_clock;

using Device = LanDevice;

bool is_event(const nlohmann::json& event, const char* type, const std::string& device_id) {
  return is_device_event(event, type, device_id);
}

// Polls `device` until `done` holds over its events; false after `limit`.
bool wait_for(Device& device, const std::function<bool(const nlohmann::json&)>& done,
              std::chrono::milliseconds limit = 30s) {
  return device.wait_for(done, limit);
}

// Members are destroyed in reverse order of declaration, so the services in devices go down before
// the LAN whose namespaces they run in. Keep lan declared first.
class LanDiscovery : public ::testing::Test {
 protected:
  void make_lan(std::size_t devices) {
    auto created = test::TestLan::create(devices);
    ASSERT_TRUE(created) << created.error();
    lan.emplace(std::move(*created));
  }

  // Starts the service on LAN device `number` and connects a client to it.
  Device& start(std::size_t number, test::EnvChanges env = {}) {
    // The returned reference stays good while further devices start, because adding to a std::map
    // does not move its entries. Start a number once per test: emplace keeps an existing entry,
    // and the caller would get the earlier device back.
    auto options = daemon_options();
    options.network_namespace = lan->netns_path(number);
    options.env = std::move(env);
    return devices.emplace(number, lan_device_start(std::move(options))).first->second;
  }

  std::optional<test::TestLan> lan;
  std::map<std::size_t, Device> devices;
};

TEST_F(LanDiscovery, TwoServicesListEachOtherWithAddressKeyAndPlatform) {
  make_lan(2);
  auto& first = start(1);
  auto& second = start(2);
  ASSERT_TRUE(first.lists(second.id))
      << first.snapshot_devices().dump() << " events: " << nlohmann::json(first.events).dump();
  ASSERT_TRUE(second.lists(first.id)) << second.snapshot_devices().dump();

  // The number in each tuple belongs to the device being looked at, not the one looking, since the
  // expected addresses are built from it.
  for (auto [self, other, other_number] :
       {std::tuple{&first, &second, 2}, std::tuple{&second, &first, 1}}) {
    const auto listed = self->snapshot_devices();
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    const auto& device = listed[0];
    EXPECT_EQ(device["id"], other->id);
    EXPECT_EQ(device["display_name"], other->display_name);
    EXPECT_EQ(device["platform"], "linux");
    EXPECT_EQ(device["source"], "local");
    const std::string key = device["public_key"];
    // A 32-byte key in padded base64 takes 44 characters: eleven groups of up to three bytes, at
    // four characters each.
    EXPECT_EQ(key.size(), 44u);
    const auto& addresses = device["addresses"];
    ASSERT_FALSE(addresses.empty());
    const std::string expected_prefix = lan->ipv4_address(other_number) + ":";
    // Searching backwards from position 0 can only match at the start, so this means "begins
    // with": the peer's IPv4 address must come first in the list.
    EXPECT_EQ(addresses[0].get<std::string>().rfind(expected_prefix, 0), 0u) << addresses.dump();
    for (const auto& address : addresses) {
      // Loopback and link-local addresses must not be offered to another device. The port is what
      // follows the last colon, which also works for a bracketed IPv6 address: "[fd00::2]:40000"
      // gives "40000".
      const std::string text = address;
      EXPECT_EQ(text.find("127."), std::string::npos) << text;
      EXPECT_EQ(text.find("fe80"), std::string::npos) << text;
      EXPECT_NE(text.substr(text.rfind(':') + 1), "0") << text;
    }
    EXPECT_NE(std::find(addresses.begin(), addresses.end(),
                        "[" + lan->ipv6_address(other_number) +
                            "]:" + addresses[0].get<std::string>().substr(expected_prefix.size())),
              addresses.end())
        << addresses.dump();
  }
}

TEST_F(LanDiscovery, RenameIsAnUpdateVisibilityNoneHidesAndEveryoneBringsBack) {
  make_lan(2);
  auto& first = start(1);
  auto& second = start(2);
  ASSERT_TRUE(second.lists(first.id));
  second.events.clear();

  first.request(R"({"cmd":"set_setting","key":"display_name","value":"Renamed desk"})");
  // The id and type are not enough here: a device_found that still carries the old name must not
  // end the wait. The type is tested first, so "device" is read only from events of that type.
  ASSERT_TRUE(wait_for(second, [&](const auto& e) {
    return is_event(e, "device_found", first.id) && e["device"]["display_name"] == "Renamed desk";
  })) << second.daemon.stdout_text();
  for (const auto& event : second.events) {
    EXPECT_FALSE(is_event(event, "device_lost", first.id)) << event.dump();
  }

  first.request(R"({"cmd":"set_visibility","mode":"none"})");
  ASSERT_TRUE(wait_for(second, [&](const auto& e) { return is_event(e, "device_lost", first.id); }))
      << second.daemon.stdout_text();
  EXPECT_TRUE(second.snapshot_devices().empty());

  // The rename's device_found has the same type and id as the one awaited next, so it has to be
  // out of the list before visibility is turned back on.
  second.events.clear();
  first.request(R"({"cmd":"set_visibility","mode":"everyone"})");
  ASSERT_TRUE(wait_for(second, [&](const auto& e) {
    return is_event(e, "device_found", first.id);
  })) << second.daemon.stdout_text();
}

TEST_F(LanDiscovery, AStoppedServiceIsLostAtOnce) {
  make_lan(2);
  auto& first = start(1);
  auto& second = start(2);
  ASSERT_TRUE(second.lists(first.id));
  // Exit status 0 shows an orderly end on the signal, unlike the killed peer in the next test. The
  // loss that follows gets 10 seconds instead of the default 30.
  ASSERT_TRUE(first.daemon.send_signal(SIGTERM));
  ASSERT_EQ(first.daemon.wait_exit(20s), test::ExitStatus::exited(0)) << first.daemon.diagnostics();
  ASSERT_TRUE(wait_for(
      second, [&](const auto& e) { return is_event(e, "device_lost", first.id); }, 10s))
      << second.daemon.stdout_text();
}

TEST_F(LanDiscovery, AKilledPeerIsDroppedAndALiveOneNeverIs) {
  make_lan(3);
  // Short record lifetimes and a short stale age, so both rules act within seconds.
  const test::EnvChanges quick = {{"VELTRINO_TEST_MDNS_TTL_S", "2"},
                                  {"VELTRINO_TEST_MDNS_STALE_MS", "5000"}};
  auto& watcher = start(1, quick);
  auto& live = start(2, quick);
  auto& doomed = start(3, quick);
  ASSERT_TRUE(watcher.lists(live.id));
  ASSERT_TRUE(watcher.lists(doomed.id));

  // A killed process cannot announce that it is leaving, so this loss has to come from the
  // watcher's own ageing of what it last heard.
  doomed.daemon.kill_and_reap();
  ASSERT_TRUE(wait_for(watcher, [&](const auto& e) {
    return is_event(e, "device_lost", doomed.id);
  })) << watcher.daemon.stdout_text();

  // Several stale ages pass; the live peer keeps being resolved.
  const auto until = Clock::now() + 15s;
  // Fifteen seconds are three stale ages of 5000 ms. The loop polls instead of sleeping so that a
  // wrong device_lost in that time is gathered for the check below, which covers the events since
  // the watcher started because the list is not cleared.
  while (Clock::now() < until)
    watcher.poll(200ms);
  for (const auto& event : watcher.events) {
    EXPECT_FALSE(is_event(event, "device_lost", live.id)) << event.dump();
  }
  const auto listed = watcher.snapshot_devices();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], live.id);
}

TEST_F(LanDiscovery, ThreeDevicesAllSeeEachOther) {
  make_lan(3);
  for (std::size_t number = 1; number <= 3; ++number)
    start(number);
  for (auto& [number, device] : devices) {
    for (auto& [other_number, other] : devices) {
      if (number == other_number) continue;
      const auto& other_id = other.id;
      EXPECT_TRUE(device.lists(other_id)) << number << " does not see " << other_number;
    }
  }
  // Two is three devices less the one asked: a service that listed itself, or a peer twice, would
  // fail here.
  for (auto& [number, device] : devices)
    EXPECT_EQ(device.snapshot_devices().size(), 2u);
}

TEST_F(LanDiscovery, AnAnnouncementWithAnotherKeyForAKnownIdIsIgnored) {
  make_lan(3);
  auto& first = start(1);
  auto& second = start(2);
  ASSERT_TRUE(second.lists(first.id));
  // Taken before the impostor appears, as the value that the listing must still show afterwards.
  // Index 0 is the first device, because no other service runs besides second.
  const std::string known_key = second.snapshot_devices()[0]["public_key"];

  // Device 3 is not a service: a bare responder there claims the first device's id.
  std::shared_ptr<mesh::mdns::Responder> impostor;
  // The responder is made inside the callback so that it opens in device 3's namespace; the
  // pointer is declared outside so that it lives on after the callback returns.
  auto entered = lan->in_device(3, [&] {
    auto created = mesh::mdns::Responder::create();
    ASSERT_TRUE(created) << created.error();
    impostor = *created;
  });
  ASSERT_TRUE(entered) << entered.error();
  // 32 bytes, like a real key, so the announcement cannot be turned away for the key's length and
  // only the value is in conflict.
  std::vector<std::uint8_t> other_key(32, 0x5a);
  const auto other_key_text = mesh::base64_standard(other_key);
  auto info = mesh::mdns::service_info_build("_veltrino._tcp.local.", first.id, "impostor.local.",
                                             {}, true, 40000,
                                             {{"id", first.id},
                                              {"name", "Impostor"},
                                              {"pk", other_key_text},
                                              {"port", "40000"},
                                              {"platform", "linux"}});
  ASSERT_TRUE(info) << info.error();
  ASSERT_TRUE(impostor->register_service(*info));

  const auto deadline = Clock::now() + 15s;
  bool warned = false;
  while (Clock::now() < deadline && !warned) {
    second.poll(200ms);
    // The warning proves that the announcement arrived and was refused. Without it the checks
    // below would also pass if nothing had reached second at all.
    warned = second.daemon.stdout_text().find(
                 "ignoring local announcement: public key conflicts with known key") !=
             std::string::npos;
  }
  EXPECT_TRUE(warned) << second.daemon.stdout_text();
  for (const auto& event : second.events) {
    if (event["type"] == "device_found") {
      EXPECT_EQ(event["device"]["public_key"], known_key);
    }
  }
  const auto listed = second.snapshot_devices();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["public_key"], known_key);
  EXPECT_NE(listed[0]["display_name"], "Impostor");
  impostor->shutdown();
}

// A standard DNS-SD browser and responder (a script on the system's Python mDNS
// library) on the same link: it lists and resolves our instance, and our browser finds
// what it announces.
const std::filesystem::path kDnssdPeer = DNSSD_PEER_SCRIPT;

TEST_F(LanDiscovery, AStandardBrowserResolvesOurInstance) {
  make_lan(2);
  auto& first = start(1);
  auto browsed =
      test::NetnsChild::run({.program = "/usr/bin/python3",
                             .args = {kDnssdPeer.string(), "browse", "_veltrino._tcp.local.", "15"},
                             .env = {},
                             .working_dir = std::nullopt,
                             .network_of = std::nullopt,
                             .network_namespace = lan->netns_path(2)},
                            40s);
  ASSERT_TRUE(browsed) << browsed.error();
  ASSERT_EQ(browsed->status, test::ExitStatus::exited(0))
      << browsed->stdout_text << browsed->stderr_text;
  const auto found = nlohmann::json::parse(browsed->stdout_text, nullptr, false);
  ASSERT_TRUE(found.is_object()) << browsed->stdout_text;
  EXPECT_EQ(found["instance"], first.id + "._veltrino._tcp.local.");
  EXPECT_EQ(found["txt"]["id"], first.id);
  EXPECT_EQ(found["txt"]["name"], first.display_name);
  EXPECT_EQ(found["txt"]["platform"], "linux");
  EXPECT_EQ(found["txt"]["pk"].get<std::string>().size(), 44u);
  // The port is a number in the resolved service and text in the TXT record. Both must be the
  // same, so the number is turned into text first.
  EXPECT_EQ(std::to_string(found["port"].get<int>()), found["txt"]["port"]);
  const auto& addresses = found["addresses"];
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), lan->ipv4_address(1)), addresses.end())
      << addresses.dump();
  for (const auto& address : addresses) {
    EXPECT_EQ(address.get<std::string>().rfind("127.", 0), std::string::npos) << address;
  }
}

TEST_F(LanDiscovery, OurBrowserFindsAStandardResponder) {
  make_lan(2);
  auto& first = start(1);
  const std::string peer_id = "6f9619ff-8b86-4d11-b42d-00c04fc964ff";
  const std::string peer_key = mesh::base64_standard(std::vector<std::uint8_t>(32, 0x21));
  // spawn, not run: the peer has to keep announcing while first looks for it, and is stopped by
  // the signal further down.
  auto peer = test::NetnsChild::spawn(
      {.program = "/usr/bin/python3",
       .args = {kDnssdPeer.string(), "announce", "_veltrino._tcp.local.", peer_id,
                lan->ipv4_address(2), "40000", "id=" + peer_id, "name=Standard peer",
                "pk=" + peer_key, "port=40000", "platform=linux"},
       .env = {},
       .working_dir = std::nullopt,
       .network_of = std::nullopt,
       .network_namespace = lan->netns_path(2)});
  ASSERT_TRUE(peer) << peer.error();
  ASSERT_TRUE(wait_for(first, [&](const auto& e) { return is_event(e, "device_found", peer_id); }))
      << first.snapshot_devices().dump() << " events: " << nlohmann::json(first.events).dump();
  const auto listed = first.snapshot_devices();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["display_name"], "Standard peer");
  EXPECT_EQ(listed[0]["public_key"], peer_key);
  // The script was handed only the IPv4 address, so the list must hold that one entry and nothing
  // else.
  EXPECT_EQ(listed[0]["addresses"], nlohmann::json::array({lan->ipv4_address(2) + ":40000"}));

  // Its goodbye on the way out is a loss here.
  ASSERT_TRUE(peer->send_signal(SIGTERM));
  EXPECT_TRUE(wait_for(
      first, [&](const auto& e) { return is_event(e, "device_lost", peer_id); }, 10s))
      << nlohmann::json(first.events).dump() << first.daemon.stdout_text();
  // The two lines in this order show that the script both announced and withdrew its service
  // before it ended, so the loss above is tied to a goodbye and not to silence.
  auto ended = peer->wait_for_result(10s);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->stdout_text, "announced\nwithdrawn\n") << ended->stderr_text;
}

}  // namespace
}  // namespace orb::daemon
