#include "support/test_internet.h"

#include <fmt/format.h>

#include <stdexcept>

namespace orb::test {
namespace {

using Command = std::vector<std::string>;

tl::expected<void, std::string> run_all(const TestLan& lan, std::string_view namespace_name,
                                        const std::vector<Command>& commands) {
  for (const auto& command : commands) {
    auto done = lan.run_expecting_success(namespace_name, command);
    if (!done) return tl::unexpected(done.error());
  }
  return {};
}

// The router's source NAT, replaced as a whole so a switch never leaves both rules.
std::vector<Command> nat_commands(Nat nat) {
  Command rule{"nft", "add", "rule", "ip", "nat", "postrouting", "oifname", "wan0", "masquerade"};
  if (nat == Nat::Symmetric) rule.push_back("random");
  return {{"nft", "flush", "chain", "ip", "nat", "postrouting"}, rule};
}

}  // namespace

tl::expected<TestInternet, std::string> TestInternet::create() {
  auto lan = TestLan::create(0);
  if (!lan) return tl::unexpected(lan.error());
  TestInternet internet(std::move(*lan));
  const std::string bridge(kWanBridge);
  auto made = run_all(internet.lan_, internet.lan_.hub_namespace_name(),
                      {{"ip", "link", "add", bridge, "type", "bridge", "stp_state", "0",
                        "forward_delay", "0", "mcast_snooping", "0"},
                       {"ip", "link", "set", bridge, "up"}});
  if (!made) return tl::unexpected(made.error());
  return internet;
}

tl::expected<InternetHost, std::string> TestInternet::add_wan_host(std::string_view label,
                                                                   std::size_t host) {
  auto name = lan_.add_namespace(label);
  if (!name) return tl::unexpected(name.error());
  const std::string link(kWanLink);
  auto port = lan_.plug_into_bridge(*name, link, kWanBridge);
  if (!port) return tl::unexpected(port.error());
  InternetHost entry{*name, fmt::format("198.19.0.{}", host), fmt::format("fd19::{}", host)};
  auto addressed =
      run_all(lan_, *name,
              {{"ip", "-4", "address", "add", entry.ipv4 + "/16", "dev", link},
               {"ip", "-6", "address", "add", entry.ipv6 + "/64", "dev", link, "nodad"},
               // What a host of the wan cannot route is dropped in silence, as a real
               // one's default route would take it away: a send to an address of no
               // network here (a peer's private address) succeeds and goes nowhere (it
               // loops back, is no local address and is not forwarded). Without the
               // route the send fails, and coturn closes the relay that made it.
               {"ip", "-4", "route", "add", "default", "dev", "lo"},
               {"ip", "-6", "route", "add", "default", "dev", "lo"}});
  if (!addressed) return tl::unexpected(addressed.error());
  return entry;
}

tl::expected<InternetHost, std::string> TestInternet::add_server(std::string_view label) {
  const std::size_t k = servers_++;
  return add_wan_host(fmt::format("s-{}", label), 10 + k);
}

tl::expected<InternetHost, std::string> TestInternet::add_wan_device() {
  const std::size_t j = ++wan_devices_;
  return add_wan_host(fmt::format("w{}", j), 100 + j);
}

tl::expected<std::size_t, std::string> TestInternet::add_lan(Nat nat) {
  const std::size_t number = lans_.size() + 1;
  auto bridge = lan_.add_bridge();
  if (!bridge) return tl::unexpected(bridge.error());
  auto name = lan_.add_namespace(fmt::format("r{}", number));
  if (!name) return tl::unexpected(name.error());
  for (const auto& [link, on] : {std::pair{std::string("lan0"), *bridge},
                                 std::pair{std::string(kWanLink), std::string(kWanBridge)}}) {
    auto port = lan_.plug_into_bridge(*name, link, on);
    if (!port) return tl::unexpected(port.error());
  }
  InternetHost router{*name, fmt::format("198.19.{}.1", number), {}};
  std::vector<Command> commands{
      {"ip", "-4", "address", "add", fmt::format("198.18.{}.1/24", number), "dev", "lan0"},
      {"ip", "-4", "address", "add", router.ipv4 + "/16", "dev", std::string(kWanLink)},
      {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
      {"nft", "add", "table", "ip", "nat"},
      {"nft", "add", "chain", "ip", "nat", "postrouting",
       "{ type nat hook postrouting priority srcnat ; }"},
      // Unsolicited packets from the wan to the router itself are dropped before their
      // conntrack entry is kept, as a home router's firewall does. Kept, such an entry
      // (a peer's first punch, arriving before this side sent anything) would hold the
      // public port, and the masquerade would then move this side's own flow to that
      // peer onto another port: port preservation broken by the peer's timing.
      {"nft", "add", "table", "inet", "guard"},
      {"nft", "add", "chain", "inet", "guard", "input", "{ type filter hook input priority 0 ; }"},
      {"nft", "add", "rule", "inet", "guard", "input", "iifname", "wan0", "ct", "state", "new", "drop"},
  };
  for (auto& command : nat_commands(nat))
    commands.push_back(std::move(command));
  auto built = run_all(lan_, *name, commands);
  if (!built) return tl::unexpected(built.error());
  lans_.push_back(Lan{std::move(router), std::move(*bridge), 0});
  return number;
}

tl::expected<void, std::string> TestInternet::set_nat(std::size_t lan, Nat nat) {
  const Lan& entry = lan_at(lan);
  auto switched = run_all(lan_, entry.router.namespace_name, nat_commands(nat));
  if (!switched) return switched;
  // Existing mappings would keep the old behaviour for flows already seen. conntrack
  // exits 1 when the table was already empty, which is no failure here.
  auto flushed = lan_.run_in_namespace(entry.router.namespace_name, {"conntrack", "-F"});
  if (!flushed) return tl::unexpected(flushed.error());
  return {};
}

tl::expected<InternetHost, std::string> TestInternet::add_device(std::size_t lan) {
  lan_at(lan);  // throws for a LAN the internet does not have
  Lan& entry = lans_[lan - 1];
  const std::size_t i = ++entry.devices;
  const std::string ipv4 = fmt::format("198.18.{}.{}", lan, 10 + i);
  auto device = lan_.add_device(DeviceAddresses{ipv4, 24, {}, 64}, entry.bridge);
  if (!device) return tl::unexpected(device.error());
  const std::string& name = lan_.namespace_name(*device);
  auto routed =
      run_all(lan_, name,
              {{"ip", "-4", "route", "add", "default", "via", fmt::format("198.18.{}.1", lan)}});
  if (!routed) return tl::unexpected(routed.error());
  return InternetHost{name, ipv4, {}};
}

tl::expected<std::string, std::string> TestInternet::join_lan(const InternetHost& host, std::size_t lan,
                                                              std::string_view link) {
  lan_at(lan);  // throws for a LAN the internet does not have
  Lan& entry = lans_[lan - 1];
  const std::size_t i = ++entry.devices;
  const std::string ipv4 = fmt::format("198.18.{}.{}", lan, 10 + i);
  auto port = lan_.plug_into_bridge(host.namespace_name, link, entry.bridge);
  if (!port) return tl::unexpected(port.error());
  auto addressed = run_all(lan_, host.namespace_name,
                           {{"ip", "-4", "address", "add", ipv4 + "/24", "dev", std::string(link)}});
  if (!addressed) return tl::unexpected(addressed.error());
  return ipv4;
}

const InternetHost& TestInternet::router(std::size_t lan) const {
  return lan_at(lan).router;
}

const TestInternet::Lan& TestInternet::lan_at(std::size_t lan) const {
  if (lan == 0 || lan > lans_.size()) {
    throw std::out_of_range(fmt::format("the test internet has no LAN {}", lan));
  }
  return lans_[lan - 1];
}

}  // namespace orb::test
