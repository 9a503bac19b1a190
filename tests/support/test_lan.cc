#include "support/test_lan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "orb/proto/unique_fd.h"

namespace fs = std::filesystem;
using orb::proto::UniqueFd;

namespace orb::test {
namespace {

// Numbers the LANs of this process, so two of them never share a name.
std::atomic<unsigned> lans_created{0};

// The pid in a name "vt-<pid>-<k>-<label>"; nullopt for any other name, which
// belongs to someone else and is never touched.
std::optional<pid_t> owner_of(std::string_view name) {
  if (!name.starts_with(TestLan::kNamespacePrefix)) return std::nullopt;
  name.remove_prefix(TestLan::kNamespacePrefix.size());
  auto number_then_dash = [&name](long& number) {
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (error != std::errc() || end == name.data() || end == name.data() + name.size() ||
        *end != '-') {
      return false;
    }
    name.remove_prefix(static_cast<std::size_t>(end - name.data()) + 1);
    return true;
  };
  long pid = 0;
  long counter = 0;
  if (!number_then_dash(pid) || !number_then_dash(counter) || name.empty() || pid <= 0) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

// Namespaces of test processes that ended without tearing their LAN down,
// and, the first time this process builds a LAN, namespaces that carry its
// own pid (left by an earlier process that had the same pid).
void remove_stale_namespaces() {
  static std::once_flag first_lan;
  bool first = false;
  std::call_once(first_lan, [&first] { first = true; });
  const pid_t own = ::getpid();
  for (const auto& name : named_network_namespaces()) {
    const auto owner = owner_of(name);
    if (!owner) continue;
    const bool stale = *owner == own ? first : ::kill(*owner, 0) != 0 && errno == ESRCH;
    if (stale) delete_named_network_namespace(name);
  }
}

std::string command_text(const std::vector<std::string>& command) {
  return fmt::format("{}", fmt::join(command, " "));
}

// Writes a sysctl of the namespace at `path` (`key` under /proc/sys/net).
// /proc/sys/net shows the namespace of the thread that opens it.
tl::expected<void, std::string> set_network_sysctl(const fs::path& path, std::string_view key,
                                                   std::string_view value) {
  const std::string file = fmt::format("/proc/sys/net/{}", key);
  std::string failure;
  auto entered = in_network_namespace(path, [&] {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd ||
        ::write(fd.get(), value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
      failure = std::strerror(errno);
    }
  });
  if (!entered) return tl::unexpected(entered.error());
  if (!failure.empty()) {
    return tl::unexpected(
        fmt::format("setting {} to {} in {}: {}", file, value, path.native(), failure));
  }
  return {};
}

}  // namespace

bool delete_named_network_namespace(std::string_view name) noexcept {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return false;
  }
  const std::string path = fmt::format("{}/{}", TestLan::kNetnsFolder, name);
  // What `ip netns delete` does: the bind mount is the namespace's last hold
  // unless a process still runs in it.
  ::umount2(path.c_str(), MNT_DETACH);
  return ::unlink(path.c_str()) == 0;
}

std::vector<std::string> named_network_namespaces() {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator entry(TestLan::kNetnsFolder, error), end; !error && entry != end;
       entry.increment(error)) {
    names.push_back(entry->path().filename().native());
  }
  std::sort(names.begin(), names.end());
  return names;
}

DeviceAddresses TestLan::default_addresses(std::size_t device) {
  return DeviceAddresses{fmt::format("198.18.0.{}", 10 + device), 15,
                         fmt::format("fd00::{}", 10 + device), 64};
}

tl::expected<TestLan, std::string> TestLan::create(std::size_t device_count) {
  if (device_count > kMaxDevices) {
    return tl::unexpected(
        fmt::format("a test LAN has at most {} devices, not {}", kMaxDevices, device_count));
  }
  remove_stale_namespaces();
  TestLan lan(fmt::format("{}{}-{}-", kNamespacePrefix, ::getpid(), ++lans_created));
  // From here on a failure returns, and the destructor removes what exists.
  auto hub = lan.add_namespace("hub");
  if (!hub) return tl::unexpected(hub.error());
  lan.hub_ = std::move(*hub);
  // The hub only switches frames; with no addresses of its own it never
  // shows up on the LAN as another host.
  for (const char* key : {"ipv6/conf/all/disable_ipv6", "ipv6/conf/default/disable_ipv6"}) {
    auto set = set_network_sysctl(lan.hub_netns_path(), key, "1");
    if (!set) return tl::unexpected(set.error());
  }
  auto bridge = lan.add_bridge();
  if (!bridge) return tl::unexpected(bridge.error());
  for (std::size_t device = 1; device <= device_count; ++device) {
    auto added = lan.add_device(default_addresses(device), kBridgeName);
    if (!added) return tl::unexpected(added.error());
  }
  return lan;
}

TestLan::TestLan(TestLan&& other) noexcept
    : prefix_(std::exchange(other.prefix_, {})),
      hub_(std::exchange(other.hub_, {})),
      bridges_(std::exchange(other.bridges_, {})),
      devices_(std::exchange(other.devices_, {})),
      namespaces_(std::exchange(other.namespaces_, {})),
      ports_made_(std::exchange(other.ports_made_, 0)) {}

TestLan& TestLan::operator=(TestLan&& other) noexcept {
  if (this != &other) {
    tear_down();
    prefix_ = std::exchange(other.prefix_, {});
    hub_ = std::exchange(other.hub_, {});
    bridges_ = std::exchange(other.bridges_, {});
    devices_ = std::exchange(other.devices_, {});
    namespaces_ = std::exchange(other.namespaces_, {});
    ports_made_ = std::exchange(other.ports_made_, 0);
  }
  return *this;
}

TestLan::~TestLan() {
  tear_down();
}

void TestLan::tear_down() noexcept {
  for (auto name = namespaces_.rbegin(); name != namespaces_.rend(); ++name) {
    delete_named_network_namespace(*name);
  }
  namespaces_.clear();
  devices_.clear();
  bridges_.clear();
  hub_.clear();
}

const TestLan::Device& TestLan::device_at(std::size_t device) const {
  if (device == 0 || device > devices_.size()) {
    throw std::out_of_range(
        fmt::format("device {} of a test LAN with devices 1 to {}", device, devices_.size()));
  }
  return devices_[device - 1];
}

const std::string& TestLan::namespace_name(std::size_t device) const {
  return device_at(device).namespace_name;
}

fs::path TestLan::netns_path(std::size_t device) const {
  return path_of(namespace_name(device));
}

const std::string& TestLan::ipv4_address(std::size_t device) const {
  return device_at(device).addresses.ipv4;
}

const std::string& TestLan::ipv6_address(std::size_t device) const {
  return device_at(device).addresses.ipv6;
}

const DeviceAddresses& TestLan::addresses(std::size_t device) const {
  return device_at(device).addresses;
}

const std::string& TestLan::bridge_of(std::size_t device) const {
  return device_at(device).bridge;
}

const std::string& TestLan::hub_port(std::size_t device) const {
  return device_at(device).hub_port;
}

fs::path TestLan::path_of(std::string_view namespace_name) {
  return fs::path(kNetnsFolder) / namespace_name;
}

tl::expected<void, std::string> TestLan::in_device(std::size_t device,
                                                   const std::function<void()>& body) const {
  return in_network_namespace(netns_path(device), body);
}

tl::expected<RunResult, std::string> TestLan::run(std::size_t device,
                                                  std::vector<std::string> command,
                                                  std::chrono::milliseconds timeout) const {
  return run_in_namespace(namespace_name(device), std::move(command), timeout);
}

tl::expected<RunResult, std::string> TestLan::run_in_namespace(
    std::string_view namespace_name, std::vector<std::string> command,
    std::chrono::milliseconds timeout) const {
  if (command.empty()) return tl::unexpected(std::string("an empty command"));
  auto program = system_program(command.front());
  if (!program) {
    return tl::unexpected(
        fmt::format("no program {} in /usr/sbin, /usr/bin, /sbin or /bin", command.front()));
  }
  SpawnOptions options;
  options.program = std::move(*program);
  options.args.assign(std::make_move_iterator(command.begin() + 1),
                      std::make_move_iterator(command.end()));
  options.network_namespace = path_of(namespace_name);
  return NetnsChild::run(options, timeout);
}

tl::expected<std::string, std::string> TestLan::run_expecting_success(
    std::string_view namespace_name, std::vector<std::string> command,
    std::chrono::milliseconds timeout) const {
  const std::string text = command_text(command);
  auto result = run_in_namespace(namespace_name, std::move(command), timeout);
  if (!result)
    return tl::unexpected(fmt::format("{} in {}: {}", text, namespace_name, result.error()));
  if (result->status != ExitStatus::exited(0)) {
    return tl::unexpected(fmt::format("{} in {} ended with {}: {}{}", text, namespace_name,
                                      result->status.text(), result->stderr_text,
                                      result->stdout_text));
  }
  return std::move(result->stdout_text);
}

tl::expected<std::string, std::string> TestLan::add_namespace(std::string_view label) {
  std::string name = prefix_ + std::string(label);
  if (std::find(namespaces_.begin(), namespaces_.end(), name) != namespaces_.end()) {
    return tl::unexpected(fmt::format("the LAN already has a namespace {}", name));
  }
  auto ip = system_program("ip");
  if (!ip) return tl::unexpected(std::string("no ip program (Debian package iproute2)"));
  // `ip netns add` makes a namespace of its own and binds it; where the ip
  // process itself runs (a fresh namespace, as every child) does not matter.
  SpawnOptions options;
  options.program = *ip;
  options.args = {"netns", "add", name};
  auto added = NetnsChild::run(options);
  if (!added) return tl::unexpected(fmt::format("ip netns add {}: {}", name, added.error()));
  if (added->status != ExitStatus::exited(0)) {
    return tl::unexpected(fmt::format("ip netns add {} ended with {}: {}", name,
                                      added->status.text(), added->stderr_text));
  }
  namespaces_.push_back(name);
  auto up = run_expecting_success(name, {"ip", "link", "set", "lo", "up"});
  if (!up) return tl::unexpected(up.error());
  return name;
}

tl::expected<std::string, std::string> TestLan::add_bridge() {
  if (hub_.empty()) return tl::unexpected(std::string("the LAN has no hub"));
  std::string name = fmt::format("br{}", bridges_.size());
  // No spanning tree, so ports forward the moment they are up; no multicast
  // snooping, so the bridge floods multicast to every port like a plain
  // switch and a member hears a group whether or not its join has been seen.
  for (std::vector<std::string> command :
       {std::vector<std::string>{"ip", "link", "add", name, "type", "bridge", "stp_state", "0",
                                 "forward_delay", "0", "mcast_snooping", "0"},
        std::vector<std::string>{"ip", "link", "set", name, "up"}}) {
    auto done = run_expecting_success(hub_, std::move(command));
    if (!done) return tl::unexpected(done.error());
  }
  bridges_.push_back(name);
  return name;
}

tl::expected<std::string, std::string> TestLan::plug_into_bridge(std::string_view namespace_name,
                                                                 std::string_view link_name,
                                                                 std::string_view bridge) {
  if (hub_.empty()) return tl::unexpected(std::string("the LAN has no hub"));
  const std::string port = fmt::format("p{}", ++ports_made_);
  const std::string link(link_name);
  // Made in the hub with the far end created straight inside the other
  // namespace, so neither end ever exists in the test's namespace.
  const std::vector<std::vector<std::string>> in_hub{
      {"ip", "link", "add", port, "type", "veth", "peer", "name", link, "netns",
       std::string(namespace_name)},
      {"ip", "link", "set", port, "master", std::string(bridge)},
      {"ip", "link", "set", port, "up"},
  };
  for (const auto& command : in_hub) {
    auto done = run_expecting_success(hub_, command);
    if (!done) return tl::unexpected(done.error());
  }
  auto up = run_expecting_success(namespace_name, {"ip", "link", "set", link, "up"});
  if (!up) return tl::unexpected(up.error());
  return port;
}

tl::expected<std::size_t, std::string> TestLan::add_device(const DeviceAddresses& addresses,
                                                           std::string_view bridge) {
  const std::size_t number = devices_.size() + 1;
  auto name = add_namespace(fmt::format("d{}", number));
  if (!name) return tl::unexpected(name.error());
  // Set before lan0 exists, so the link and its link-local address start
  // without duplicate detection too: every address is usable at once.
  auto no_dad = set_network_sysctl(path_of(*name), "ipv6/conf/default/accept_dad", "0");
  if (!no_dad) return tl::unexpected(no_dad.error());
  const std::string link(kLinkName);
  auto port = plug_into_bridge(*name, link, bridge);
  if (!port) return tl::unexpected(port.error());
  std::vector<std::vector<std::string>> commands{
      {"ip", "-4", "address", "add",
       fmt::format("{}/{}", addresses.ipv4, addresses.ipv4_prefix_length), "dev", link},
      // There is no default route, so multicast needs a route of its own.
      {"ip", "-4", "route", "add", "224.0.0.0/4", "dev", link},
  };
  if (!addresses.ipv6.empty()) {
    commands.push_back({"ip", "-6", "address", "add",
                        fmt::format("{}/{}", addresses.ipv6, addresses.ipv6_prefix_length), "dev",
                        link, "nodad"});
  }
  for (const auto& command : commands) {
    auto done = run_expecting_success(*name, command);
    if (!done) return tl::unexpected(done.error());
  }
  devices_.push_back(Device{std::move(*name), addresses, std::string(bridge), std::move(*port)});
  return number;
}

tl::expected<void, std::string> TestLan::move_to_bridge(std::size_t device,
                                                        std::string_view bridge) {
  device_at(device);  // throws for a device the LAN does not have
  Device& entry = devices_[device - 1];
  auto moved = run_expecting_success(
      hub_, {"ip", "link", "set", entry.hub_port, "master", std::string(bridge)});
  if (!moved) return tl::unexpected(moved.error());
  entry.bridge = std::string(bridge);
  return {};
}

bool hold_ephemeral_udp_ports(const TestLan& lan, std::size_t device, std::uint16_t first,
                              std::uint16_t last, std::vector<int>& held) {
  bool ok = true;
  const auto ran = lan.in_device(device, [&] {
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << first << ' ' << last << '\n';
    range.close();
    ok = static_cast<bool>(range);
    for (std::uint32_t port = first; ok && port <= last; ++port) {
      const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      ok = socket >= 0 &&
           ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      if (socket >= 0) held.push_back(socket);
    }
  });
  return ran && ok;
}

}  // namespace orb::test
