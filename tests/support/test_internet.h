// A small internet of network namespaces, for tests that cross NATs: a hub bridge `wan`
// (198.19.0.0/16, fd19::/64) with servers on it, and LANs, each on a bridge of its own
// behind a router namespace that masquerades onto the wan. Built from the test LAN's
// pieces (one hub namespace holds every bridge), so it is torn down the same way: every
// namespace goes with the TestInternet, also when the test fails.
//
//   server k      wan0 198.19.0.(10+k)/16, fd19::(10+k)/64       (k from 0), and a
//                 default route onto lo: what it cannot route is dropped in silence
//   router of N   lan0 198.18.N.1/24, wan0 198.19.N.1/16, forwarding, nftables
//                 `masquerade` on wan0 (Nat::PortPreserving: a source port is kept while
//                 it is free) or `masquerade random` (Nat::Symmetric: a fresh port per
//                 destination); unsolicited packets from the wan to the router
//                 itself are dropped (and leave no conntrack entry) (N from 1)
//   device i on N lan0 198.18.N.(10+i)/24, default route via the router, IPv4 only
//   wan device j  wan0 198.19.0.(100+j)/16, fd19::(100+j)/64, no NAT, the same default
//                 route (j from 1)
//
// Nothing is created in the test's own namespace and no namespace has a route out, so
// no packet leaves them. Building needs root, iproute2, nftables and conntrack.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "support/test_lan.h"

namespace orb::test {

enum class Nat { PortPreserving, Symmetric };

// One namespace on the internet and the addresses it is reached at.
struct InternetHost {
  std::string namespace_name;
  std::string ipv4;
  std::string ipv6;  // empty for a device behind a NAT
  std::filesystem::path netns_path() const { return TestLan::path_of(namespace_name); }
};

class TestInternet {
 public:
  static constexpr std::string_view kWanBridge = "wan";
  static constexpr std::string_view kWanLink = "wan0";

  static tl::expected<TestInternet, std::string> create();

  tl::expected<InternetHost, std::string> add_server(std::string_view label);
  // Gives back the LAN's number N.
  tl::expected<std::size_t, std::string> add_lan(Nat nat);
  // Switches the router's masquerade and drops the mappings it had made.
  tl::expected<void, std::string> set_nat(std::size_t lan, Nat nat);
  tl::expected<InternetHost, std::string> add_device(std::size_t lan);
  tl::expected<InternetHost, std::string> add_wan_device();
  // A second link of `host`, named `link`, on LAN N: the next device address there,
  // with no route beyond that LAN (the host's default route stays where it was), as a
  // laptop that also joins another network. Gives back the new address.
  tl::expected<std::string, std::string> join_lan(const InternetHost& host, std::size_t lan,
                                                  std::string_view link);

  // The router of LAN N; its ipv4 is the LAN's public address (198.19.N.1).
  const InternetHost& router(std::size_t lan) const;
  std::size_t lan_count() const { return lans_.size(); }

  // Runs commands and code in any namespace of the internet.
  const TestLan& namespaces() const { return lan_; }

 private:
  struct Lan {
    InternetHost router;
    std::string bridge;
    std::size_t devices = 0;
  };

  explicit TestInternet(TestLan lan) : lan_(std::move(lan)) {}
  const Lan& lan_at(std::size_t lan) const;
  tl::expected<InternetHost, std::string> add_wan_host(std::string_view label, std::size_t host);

  TestLan lan_;
  std::vector<Lan> lans_;
  std::size_t servers_ = 0;
  std::size_t wan_devices_ = 0;
};

}  // namespace orb::test
