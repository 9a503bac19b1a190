// A LAN of test devices, for tests where several programs must find and reach
// one another as separate machines would. A hub network namespace holds a
// bridge (br0); each device is a named network namespace with `lo` up and one
// veth link, lan0, whose other end (p1, p2, ...) is a port of the bridge.
// Device i has 198.18.0.(10+i)/15 and fd00::(10+i)/64 on lan0, a route for
// 224.0.0.0/4 there (IPv6 multicast has its ff00::/8 route by default) and no
// default route: these addresses exist only inside the namespaces, so nothing
// sent on the LAN reaches anything outside it. Nothing is created in the
// test's own namespace.
//
// Every namespace the LAN creates is deleted when it goes, also when the test
// fails or throws; deleting a namespace takes its veth ends with it. A
// program still running on a device keeps that namespace alive until it ends,
// so declare the LAN before the processes that run on it. Namespaces left by
// a test process that died without tearing down (named "vt-<pid>-...") are
// removed by the next LAN created on the machine.
//
// A program runs on device i by joining its namespace by path:
// SpawnOptions::network_namespace or DaemonOptions::network_namespace set to
// netns_path(i). in_device() runs code of the test itself there (to open
// sockets on the LAN), run() a command to its end (ip, nft, ...).
//
// Rigs beyond one flat LAN (a NAT device between two LANs, a link moved
// behind a delay line) are built from the same pieces: add_bridge,
// add_namespace, plug_into_bridge, add_device and move_to_bridge (see
// delay_line.h).
//
// Building needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN) and iproute2's `ip`;
// a failure comes back from create() as the step and the command's own
// words, with whatever was built so far already torn down.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "support/netns_child.h"
#include "support/timeouts.h"

namespace orb::test {

// The addresses a device gets on its LAN link.
struct DeviceAddresses {
  std::string ipv4;  // "198.18.0.11"
  int ipv4_prefix_length = 15;
  std::string ipv6;  // "fd00::11"; empty: the device has no IPv6 address of its own
  int ipv6_prefix_length = 64;
};

class TestLan {
 public:
  // The device's link to the LAN, in every device namespace.
  static constexpr std::string_view kLinkName = "lan0";
  // The bridge in the hub that create() plugs every device into.
  static constexpr std::string_view kBridgeName = "br0";
  // Where named network namespaces are bound.
  static constexpr std::string_view kNetnsFolder = "/run/netns";
  // Every namespace a LAN creates starts with this.
  static constexpr std::string_view kNamespacePrefix = "vt-";
  // 198.18.0.(10+i) runs out past this.
  static constexpr std::size_t kMaxDevices = 245;

  // A hub with br0 and devices 1..device_count on it.
  static tl::expected<TestLan, std::string> create(std::size_t device_count);

  // 198.18.0.(10+i)/15 and fd00::(10+i)/64.
  static DeviceAddresses default_addresses(std::size_t device);

  TestLan(TestLan&& other) noexcept;
  TestLan& operator=(TestLan&& other) noexcept;
  TestLan(const TestLan&) = delete;
  TestLan& operator=(const TestLan&) = delete;
  // Deletes every namespace the LAN created.
  ~TestLan();

  // Devices are numbered from 1; a number past device_count() throws
  // std::out_of_range.
  std::size_t device_count() const { return devices_.size(); }
  const std::string& namespace_name(std::size_t device) const;
  std::filesystem::path netns_path(std::size_t device) const;
  const std::string& ipv4_address(std::size_t device) const;
  const std::string& ipv6_address(std::size_t device) const;
  const DeviceAddresses& addresses(std::size_t device) const;
  // The bridge the device's lan0 is plugged into, and its port there.
  const std::string& bridge_of(std::size_t device) const;
  const std::string& hub_port(std::size_t device) const;

  // "vt-<pid>-<k>-": every namespace of this LAN starts with it.
  const std::string& name_prefix() const { return prefix_; }
  const std::string& hub_namespace_name() const { return hub_; }
  std::filesystem::path hub_netns_path() const { return path_of(hub_); }
  // The hub's bridges, br0 first.
  const std::vector<std::string>& bridges() const { return bridges_; }
  // Every namespace this LAN created, in the order it created them.
  const std::vector<std::string>& namespaces() const { return namespaces_; }
  static std::filesystem::path path_of(std::string_view namespace_name);

  // Runs `body` on the calling thread inside device's namespace, then
  // returns the thread to its own.
  tl::expected<void, std::string> in_device(std::size_t device,
                                            const std::function<void()>& body) const;

  // Runs a command to its end inside a device's namespace (or any namespace
  // of this LAN, by name). command[0] is a program path or the name of a
  // system program ("ip", "nft").
  tl::expected<RunResult, std::string> run(
      std::size_t device, std::vector<std::string> command,
      std::chrono::milliseconds timeout = kDefaultTimeout) const;
  tl::expected<RunResult, std::string> run_in_namespace(
      std::string_view namespace_name, std::vector<std::string> command,
      std::chrono::milliseconds timeout = kDefaultTimeout) const;
  // The same, for commands that must succeed: anything but exit code 0 is an
  // error with the command and what it printed. Gives back its stdout.
  tl::expected<std::string, std::string> run_expecting_success(
      std::string_view namespace_name, std::vector<std::string> command,
      std::chrono::milliseconds timeout = kDefaultTimeout) const;

  // Another bridge in the hub, up, set like br0 ("br1", "br2", ...).
  tl::expected<std::string, std::string> add_bridge();
  // Another named namespace, with `lo` up, deleted with the LAN. `label`
  // ends its name ("nat" gives "vt-<pid>-<k>-nat"). Gives back the name.
  tl::expected<std::string, std::string> add_namespace(std::string_view label);
  // A veth link named `link_name`, up, in the namespace; its other end is a
  // new port of `bridge` in the hub, up. Gives back the port's name.
  tl::expected<std::string, std::string> plug_into_bridge(std::string_view namespace_name,
                                                          std::string_view link_name,
                                                          std::string_view bridge);
  // A device like the ones create() makes, on `bridge`, with `addresses`.
  // Gives back its number.
  tl::expected<std::size_t, std::string> add_device(const DeviceAddresses& addresses,
                                                    std::string_view bridge = kBridgeName);
  // Moves the device's hub port onto another bridge of the hub (a delay line's).
  tl::expected<void, std::string> move_to_bridge(std::size_t device, std::string_view bridge);

 private:
  struct Device {
    std::string namespace_name;
    DeviceAddresses addresses;
    std::string bridge;
    std::string hub_port;
  };

  explicit TestLan(std::string prefix) : prefix_(std::move(prefix)) {}
  const Device& device_at(std::size_t device) const;
  void tear_down() noexcept;

  std::string prefix_;
  std::string hub_;
  std::vector<std::string> bridges_;
  std::vector<Device> devices_;
  std::vector<std::string> namespaces_;
  std::size_t ports_made_ = 0;
};

// Deletes the named network namespace `name` (unbinds and removes
// /run/netns/NAME). False when it was not there or could not be removed.
bool delete_named_network_namespace(std::string_view name) noexcept;

// The names in /run/netns, sorted.
std::vector<std::string> named_network_namespaces();

// Makes `first`..`last` the ephemeral port range of the device's namespace and binds
// every port of it on UDP (IPv4), so that nothing there gets a UDP port of its own
// choosing: a service's QUIC endpoint cannot bind and it offers TCP alone. The sockets
// are added to `held` for the caller to close; false when a step failed.
bool hold_ephemeral_udp_ports(const TestLan& lan, std::size_t device, std::uint16_t first,
                              std::uint16_t last, std::vector<int>& held);

}  // namespace orb::test
