/*
 * Exercises a virtual LAN built from network namespaces and bridges, checking names, links,
 * addresses, traffic and cleanup against the real kernel. A typical test creates a LAN, runs a
 * lambda or a command inside a device's namespace, and judges the outcome back in its own. A
 * socket stays in the namespace where it was created, so a receiver opened inside a device can
 * still be read after the lambda returns. The traffic tests build on this by working in sequence:
 * bind a receiver, pass its port to a sender on another device, then wait for the datagram.
 */
#include "support/test_lan.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>

#include "orb/proto/unique_fd.h"
#include "support/daemon_process.h"
#include "support/delay_line.h"

namespace orb::test {
namespace {

using orb::proto::UniqueFd;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Names = std::set<std::string>;

// Names that tunnels, containers and virtual machines give their links; a
// program that skips such links must never mistake a test device's for one.
constexpr const char* kOverlayPrefixes[] = {"veth", "tun",  "tap", "docker", "virbr",
                                            "br-",  "vnet", "wg",  "zt",     "tailscale"};

// The system answers for the calling thread's network namespace, so the result depends on where
// this is called. The array ends with an entry whose index is 0, and a failed lookup gives an
// empty set.
Names interface_names() {
  Names names;
  if (auto* list = ::if_nameindex()) {
    for (auto* entry = list; entry->if_index != 0; ++entry)
      names.insert(entry->if_name);
    ::if_freenameindex(list);
  }
  return names;
}

Names interfaces_in(const TestLan& lan, std::size_t device) {
  Names names;
  // A failure to enter is recorded with EXPECT because gtest's ASSERT macros work only in
  // functions that return void.
  auto entered = lan.in_device(device, [&] { names = interface_names(); });
  EXPECT_TRUE(entered) << entered.error();
  return names;
}

// Serves namespaces that have no device number, such as the hub or one made with add_namespace.
Names interfaces_in_namespace(const std::string& name) {
  Names names;
  auto entered = in_network_namespace(TestLan::path_of(name), [&] { names = interface_names(); });
  EXPECT_TRUE(entered) << entered.error();
  return names;
}

bool interface_up(const char* name) {
  // The socket carries no traffic. It gives the ioctl something to act on, and the namespace it is
  // created in decides which link of that name is asked about.
  UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  // Copying at most IFNAMSIZ - 1 bytes into a zeroed request leaves the last byte as terminator,
  // even for an overlong name.
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  // A link that does not exist makes the ioctl fail, so it counts as down.
  return ::ioctl(probe.get(), SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0;
}

// Narrows the system's namespaces to those of one LAN. Other test processes may have LANs of their
// own at the same moment, so the unfiltered list cannot be compared with anything fixed.
Names ours(const std::vector<std::string>& names, const std::string& prefix) {
  Names matching;
  for (const auto& name : names) {
    if (name.starts_with(prefix)) matching.insert(name);
  }
  return matching;
}

ino_t inode_of(const std::string& path) {
  struct stat info {};
  // With 0 for a failed stat, two missing paths would compare equal, so a test for equality should
  // first rule out 0.
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_ino;
}

// A socket address from text; `scope` names the link for link-local ones.
struct Address {
  // Has room and alignment for either family. It starts zeroed, so fields that address_of leaves
  // alone, such as the IPv6 flow information, are 0.
  sockaddr_storage storage{};
  // The size of the family's own structure, not of the storage, as bind, connect and sendto expect
  // it.
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Takes the port in host byte order and converts it. Text that does not parse fails the test but
// still yields an address, with its IP bytes left at zero. For IPv4 `scope` is ignored.
Address address_of(int family, const std::string& text, std::uint16_t port,
                   std::uint32_t scope = 0) {
  Address address;
  if (family == AF_INET) {
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &ipv4->sin_addr), 1) << text;
    address.length = sizeof(sockaddr_in);
  } else {
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    ipv6->sin6_family = AF_INET6;
    ipv6->sin6_port = htons(port);
    ipv6->sin6_scope_id = scope;
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &ipv6->sin6_addr), 1) << text;
    address.length = sizeof(sockaddr_in6);
  }
  return address;
}

// Leaves out the port and the IPv6 scope, so the result can be compared directly with a device's
// plain address. Families other than IPv4 and IPv6 give an empty string, which lan0_addresses uses
// to drop link-layer entries.
std::string text_of(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                sizeof text);
  }
  return text;
}

// A UDP socket bound to the wildcard address and `port` (0: any) of the
// namespace the calling thread is in.
UniqueFd bound_udp(int family, std::uint16_t port = 0) {
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Keeps an IPv6 socket from also claiming the port for IPv4, so a datagram received on it really
  // came over IPv6.
  if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  const Address any = address_of(family, family == AF_INET ? "0.0.0.0" : "::", port);
  if (::bind(fd.get(), any.get(), any.length) != 0) return UniqueFd();
  return fd;
}

// Finds the number the kernel chose when bound_udp was asked for port 0. The result is in host
// byte order, which is what address_of takes, and 0 means the lookup failed.
std::uint16_t local_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return address.ss_family == AF_INET
             ? ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port)
             : ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

// Empty when `what` worked, else the system's reason.
std::string send_from_fresh_socket(int family, const Address& to, const std::string& payload) {
  // Created on the calling thread, so inside in_device it sends from that device. It is not bound,
  // which leaves the source address to the kernel's routing; the tests check that choice at the
  // receiver.
  UniqueFd sender(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sender) return std::strerror(errno);
  const auto sent = ::sendto(sender.get(), payload.data(), payload.size(), 0, to.get(), to.length);
  if (sent != static_cast<ssize_t>(payload.size())) return std::strerror(errno);
  return {};
}

struct Datagram {
  std::string payload;
  // The sender's address as text_of writes it, without the port.
  std::string source;
};

// The next datagram on `fd`, or nullopt when none comes within the default
// timeout.
std::optional<Datagram> receive(int fd) {
  pollfd wait_for{fd, POLLIN, 0};
  // A timeout gives 0 and an error gives -1, and both end up as nullopt. The timeout's count is
  // passed on as milliseconds.
  if (::poll(&wait_for, 1, static_cast<int>(kDefaultTimeout.count())) != 1) return std::nullopt;
  // Larger than the biggest payload sent here, which is 1472 bytes. A datagram longer than the
  // buffer would be cut short without an error.
  char buffer[2048];
  sockaddr_storage source{};
  socklen_t length = sizeof source;
  const auto got =
      ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&source), &length);
  // A result of 0 is a valid empty datagram on UDP, not the end of a stream, so only negative
  // values are failures.
  if (got < 0) return std::nullopt;
  return Datagram{std::string(buffer, static_cast<std::size_t>(got)),
                  text_of(reinterpret_cast<const sockaddr*>(&source))};
}

// Every address on the calling thread's namespace's lan0.
Names lan0_addresses() {
  Names addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // The list has one entry per address, so lan0 can appear several times. Entries may also come
    // without an address, and the pointer has to be checked before text_of reads the family.
    if (entry->ifa_addr != nullptr && TestLan::kLinkName == entry->ifa_name) {
      const auto text = text_of(entry->ifa_addr);
      if (!text.empty()) addresses.insert(text);
    }
  }
  ::freeifaddrs(list);
  return addresses;
}

// A sysctl under /proc/sys/net as the calling thread's namespace has it.
std::string network_sysctl(const std::string& key) {
  std::string value = read_text_file("/proc/sys/net/" + key);
  // The kernel ends the value with a newline, which would spoil comparisons such as the one with
  // "1".
  while (!value.empty() && value.back() == '\n')
    value.pop_back();
  return value;
}

std::string ip_program() {
  auto ip = system_program("ip");
  // Falls back to a fixed path when the search finds nothing, so a missing program shows up where
  // the caller tries to run it.
  return ip ? ip->native() : "/usr/sbin/ip";
}

TEST(TestLan, NamesAndAddressesFollowTheDeviceNumber) {
  auto lan = TestLan::create(3);
  ASSERT_TRUE(lan) << lan.error();
  EXPECT_EQ(lan->device_count(), 3u);
  EXPECT_THAT(lan->name_prefix(), StartsWith(fmt::format("vt-{}-", ::getpid())));
  EXPECT_EQ(lan->hub_namespace_name(), lan->name_prefix() + "hub");
  EXPECT_EQ(lan->hub_netns_path(), "/run/netns/" + lan->hub_namespace_name());
  EXPECT_EQ(lan->bridges(), std::vector<std::string>{"br0"});

  struct Case {
    std::size_t device;
    std::string ipv4;
    std::string ipv6;
    std::string port;
  };
  for (const Case& c : std::vector<Case>{{1, "198.18.0.11", "fd00::11", "p1"},
                                         {2, "198.18.0.12", "fd00::12", "p2"},
                                         {3, "198.18.0.13", "fd00::13", "p3"}}) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(lan->namespace_name(c.device), fmt::format("{}d{}", lan->name_prefix(), c.device));
    EXPECT_LE(lan->namespace_name(c.device).size(), 32u);
    EXPECT_EQ(lan->netns_path(c.device), "/run/netns/" + lan->namespace_name(c.device));
    EXPECT_EQ(lan->ipv4_address(c.device), c.ipv4);
    EXPECT_EQ(lan->ipv6_address(c.device), c.ipv6);
    EXPECT_EQ(lan->addresses(c.device).ipv4_prefix_length, 15);
    EXPECT_EQ(lan->addresses(c.device).ipv6_prefix_length, 64);
    EXPECT_EQ(lan->bridge_of(c.device), "br0");
    EXPECT_EQ(lan->hub_port(c.device), c.port);
  }
  // Devices are numbered from 1, so 0 and 4 are the nearest numbers on either side of a LAN of
  // three. The casts discard the results on purpose.
  EXPECT_THROW((void)lan->namespace_name(0), std::out_of_range);
  EXPECT_THROW((void)lan->ipv4_address(4), std::out_of_range);
}

TEST(TestLan, TooManyDevicesIsAnError) {
  // One past the limit, 246 devices, has to come back as an error value whose text names the
  // limit.
  auto lan = TestLan::create(TestLan::kMaxDevices + 1);
  ASSERT_FALSE(lan);
  EXPECT_THAT(lan.error(), HasSubstr("at most 245 devices"));
}

TEST(TestLan, DevicesHaveLoopbackAndLan0AndTheHubHasTheBridgeAndItsPorts) {
  auto lan = TestLan::create(3);
  ASSERT_TRUE(lan) << lan.error();
  for (std::size_t device = 1; device <= 3; ++device) {
    SCOPED_TRACE(device);
    const Names names = interfaces_in(*lan, device);
    // The sets must match exactly, so a stray link or a peer left behind in the device's namespace
    // fails the test too.
    EXPECT_EQ(names, (Names{"lo", "lan0"}));
    for (const auto& name : names) {
      for (const char* prefix : kOverlayPrefixes) {
        EXPECT_THAT(name, Not(StartsWith(prefix)));
      }
    }
    bool lo_up = false;
    bool lan0_up = false;
    ASSERT_TRUE(lan->in_device(device, [&] {
      lo_up = interface_up("lo");
      lan0_up = interface_up("lan0");
    }));
    EXPECT_TRUE(lo_up);
    EXPECT_TRUE(lan0_up);
    // A veth by kind, not by name.
    auto details = lan->run_expecting_success(lan->namespace_name(device),
                                              {"ip", "-d", "-o", "link", "show", "dev", "lan0"});
    ASSERT_TRUE(details) << details.error();
    EXPECT_THAT(*details, HasSubstr(" veth "));
  }

  EXPECT_EQ(interfaces_in_namespace(lan->hub_namespace_name()),
            (Names{"lo", "br0", "p1", "p2", "p3"}));
  // Asking by master lists the links attached to br0, so a port that exists in the hub but was not
  // plugged into the bridge would be missing here.
  auto ports = lan->run_expecting_success(lan->hub_namespace_name(),
                                          {"ip", "-o", "link", "show", "master", "br0"});
  ASSERT_TRUE(ports) << ports.error();
  std::istringstream lines(*ports);
  Names up_ports;
  for (std::string line; std::getline(lines, line);) {
    // This is the operational state. For a veth it also needs the other end to be up, so it covers
    // the device's side of the cable as well.
    if (line.find(" state UP ") != std::string::npos) {
      // Cuts the name out of a line such as "5: p1@if2: ...". The first ": " is at 1, so the name
      // starts at 3; the '@' is at 5, which leaves a length of 2 and gives "p1".
      const auto start = line.find(": ") + 2;
      up_ports.insert(line.substr(start, line.find('@') - start));
    }
  }
  EXPECT_EQ(up_ports, (Names{"p1", "p2", "p3"})) << *ports;
}

TEST(TestLan, EveryDeviceReachesEveryOtherOverIpv4AndIpv6) {
  auto lan = TestLan::create(3);
  ASSERT_TRUE(lan) << lan.error();
  for (const int family : {AF_INET, AF_INET6}) {
    auto address = [&](std::size_t device) {
      return family == AF_INET ? lan->ipv4_address(device) : lan->ipv6_address(device);
    };
    for (std::size_t from = 1; from <= 3; ++from) {
      for (std::size_t to = 1; to <= 3; ++to) {
        // Leaves the six ordered pairs of different devices, so both directions between two
        // devices are tested separately.
        if (from == to) continue;
        SCOPED_TRACE(
            fmt::format("from d{} ({}) to d{} ({})", from, address(from), to, address(to)));
        UniqueFd receiver;
        // Bound before the sender runs, since a datagram that arrives at a port without a socket
        // is lost.
        ASSERT_TRUE(lan->in_device(to, [&] { receiver = bound_udp(family); }));
        ASSERT_TRUE(receiver) << std::strerror(errno);

        const std::string payload = fmt::format("d{} to d{}", from, to);
        // Filled inside the lambda and asserted outside it, because an ASSERT in the lambda would
        // return from the lambda alone and let the test go on.
        std::string failure;
        ASSERT_TRUE(lan->in_device(from, [&] {
          // Runs in the sender's namespace, yet local_port still reports the receiver's port: the
          // question goes to the socket, not to the namespace of the thread.
          failure = send_from_fresh_socket(
              family, address_of(family, address(to), local_port(receiver.get())), payload);
        }));
        ASSERT_EQ(failure, "");

        const auto got = receive(receiver.get());
        ASSERT_TRUE(got) << "nothing arrived";
        EXPECT_EQ(got->payload, payload);
        // Seeing the sender's own LAN address shows that nothing on the way rewrote the source.
        EXPECT_EQ(got->source, address(from));
      }
    }
  }
}

TEST(TestLan, MulticastFromOneDeviceReachesEveryMemberOfTheGroup) {
  auto lan = TestLan::create(3);
  ASSERT_TRUE(lan) << lan.error();
  struct Case {
    std::string name;
    int family;
    std::string group;
    // Sent with lan0 named as the scope; otherwise the route picks the link.
    bool scoped;
  };
  const std::vector<Case> cases{
      {"mDNS group over the 224.0.0.0/4 route", AF_INET, "224.0.0.251", false},
      {"link-local mDNS group on lan0", AF_INET6, "ff02::fb", true},
      {"site-local group over the ff00::/8 route", AF_INET6, "ff05::fb", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UniqueFd> members;
    std::uint16_t port = 0;
    for (std::size_t device : {2, 3}) {
      std::string failure;
      ASSERT_TRUE(lan->in_device(device, [&] {
        // The port is 0 for d2, so the kernel picks one, and d3 then binds the same number. The
        // two can share it because they are in different namespaces, and they must share it
        // because a single datagram to the group has one destination port.
        UniqueFd member = bound_udp(c.family, port);
        if (!member) {
          failure = std::string("bind: ") + std::strerror(errno);
          return;
        }
        port = local_port(member.get());
        // Interface indexes belong to a namespace, so lan0 has to be looked up inside each device
        // rather than once for the whole test.
        const unsigned lan0 = ::if_nametoindex("lan0");
        int joined;
        if (c.family == AF_INET) {
          ip_mreqn request{};
          ::inet_pton(AF_INET, c.group.c_str(), &request.imr_multiaddr);
          request.imr_ifindex = static_cast<int>(lan0);
          joined =
              ::setsockopt(member.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
        } else {
          ipv6_mreq request{};
          ::inet_pton(AF_INET6, c.group.c_str(), &request.ipv6mr_multiaddr);
          request.ipv6mr_interface = lan0;
          joined =
              ::setsockopt(member.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request);
        }
        if (joined != 0) failure = std::string("join: ") + std::strerror(errno);
        // Moved out so the socket, and with it the group membership, outlives the lambda. Closing
        // it would leave the group before anything was sent.
        members.push_back(std::move(member));
      }));
      ASSERT_EQ(failure, "") << "d" << device;
    }

    const std::string payload = "to the group from d1";
    std::string failure;
    Names sender_addresses;
    ASSERT_TRUE(lan->in_device(1, [&] {
      // lan0 has more than one IPv6 address, a link-local one besides the assigned one, and the
      // kernel chooses between them by the group's scope. The check below therefore accepts
      // whichever address of lan0 was used.
      sender_addresses = lan0_addresses();
      const std::uint32_t scope = c.scoped ? ::if_nametoindex("lan0") : 0;
      failure =
          send_from_fresh_socket(c.family, address_of(c.family, c.group, port, scope), payload);
    }));
    ASSERT_EQ(failure, "");

    for (std::size_t member = 0; member < members.size(); ++member) {
      // Members were added in the order d2, d3, so index 0 belongs to d2.
      SCOPED_TRACE(fmt::format("member d{}", member + 2));
      const auto got = receive(members[member].get());
      ASSERT_TRUE(got) << "nothing arrived";
      EXPECT_EQ(got->payload, payload);
      EXPECT_TRUE(sender_addresses.contains(got->source)) << got->source;
    }
  }
}

TEST(TestLan, DevicesRouteMulticastOnLan0AndHaveNoWayOffTheLan) {
  auto lan = TestLan::create(2);
  ASSERT_TRUE(lan) << lan.error();
  for (std::size_t device = 1; device <= 2; ++device) {
    SCOPED_TRACE(device);
    const std::string name = lan->namespace_name(device);
    struct Case {
      std::vector<std::string> command;
      std::string expected;  // empty: no output at all
    };
    const std::vector<Case> cases{
        {{"ip", "-4", "route", "show", "224.0.0.0/4"}, "224.0.0.0/4 dev lan0"},
        {{"ip", "-4", "route", "show", "198.18.0.0/15"}, "198.18.0.0/15 dev lan0"},
        {{"ip", "-6", "route", "show", "table", "local", "ff00::/8"}, "ff00::/8 dev lan0"},
        {{"ip", "-4", "route", "show", "default"}, ""},
        {{"ip", "-6", "route", "show", "default"}, ""},
        // Every address is usable at once: no duplicate detection pending.
        {{"ip", "-6", "address", "show", "tentative"}, ""},
    };
    for (const Case& c : cases) {
      auto output = lan->run_expecting_success(name, c.command);
      ASSERT_TRUE(output) << output.error();
      // Every string contains the empty string, so HasSubstr would pass whatever was printed.
      // Showing that a route is absent takes an exact comparison.
      if (c.expected.empty()) {
        EXPECT_EQ(*output, "") << fmt::format("{}", fmt::join(c.command, " "));
      } else {
        EXPECT_THAT(*output, HasSubstr(c.expected));
      }
    }

    // Connecting a UDP socket only looks the route up; nothing is sent.
    for (const auto& [family, outside] : std::vector<std::pair<int, std::string>>{
             {AF_INET, "192.0.2.1"}, {AF_INET6, "2001:db8::1"}}) {
      int error = 0;
      // Some compilers refuse to capture structured bindings through a plain [&], so both are
      // captured by name.
      ASSERT_TRUE(lan->in_device(device, [&, family = family, &outside = outside] {
        UniqueFd probe(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const Address to = address_of(family, outside, 9);
        error = ::connect(probe.get(), to.get(), to.length) == 0 ? 0 : errno;
      }));
      // Both targets come from ranges reserved for documentation. The exact code matters: it says
      // that no route matched, whereas another error could come from a bad socket or address.
      EXPECT_EQ(error, ENETUNREACH) << outside;
    }
  }
}

TEST(TestLan, ChildSpawnedOnADeviceSeesLan0WithTheDevicesAddresses) {
  auto lan = TestLan::create(3);
  ASSERT_TRUE(lan) << lan.error();
  for (std::size_t device = 1; device <= 3; ++device) {
    SCOPED_TRACE(device);
    SpawnOptions options;
    options.program = ip_program();
    options.args = {"-o", "address", "show", "dev", "lan0"};
    options.network_namespace = lan->netns_path(device);
    auto child = NetnsChild::spawn(options);
    ASSERT_TRUE(child) << child.error();
    // Waited for before the output is read, since a child that is still running may not have
    // written everything.
    ASSERT_EQ(child->wait_exit(), ExitStatus::exited(0)) << child->stderr_text();
    // The prefix length and the space after it make this match the whole field, not the start of a
    // longer one.
    EXPECT_THAT(child->stdout_text(),
                HasSubstr(fmt::format("inet {}/15 ", lan->ipv4_address(device))));
    EXPECT_THAT(child->stdout_text(),
                HasSubstr(fmt::format("inet6 {}/64 ", lan->ipv6_address(device))));
    EXPECT_THAT(child->stdout_text(), Not(HasSubstr("tentative")));
  }
}

TEST(TestLan, ProgramsOnOneDeviceShareItsNamespaceAndOnlyIt) {
  auto lan = TestLan::create(2);
  ASSERT_TRUE(lan) << lan.error();
  // The children sleep so that their /proc entries still exist when the namespaces are compared
  // below.
  auto on = [&](std::size_t device) {
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"30"};
    options.network_namespace = lan->netns_path(device);
    return NetnsChild::spawn(options);
  };
  auto first = on(1);
  auto second = on(1);
  auto other = on(2);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(other) << other.error();
  // A namespace is identified by its inode. The named file and a process's /proc entry lead to the
  // same object, so equal numbers mean the same namespace.
  const auto device_one = inode_of(lan->netns_path(1));
  // Rules out the 0 that inode_of gives on failure, with which two failed lookups would look like
  // a match.
  ASSERT_NE(device_one, 0u);
  EXPECT_EQ(inode_of(fmt::format("/proc/{}/ns/net", first->pid())), device_one);
  EXPECT_EQ(inode_of(fmt::format("/proc/{}/ns/net", second->pid())), device_one);
  EXPECT_EQ(inode_of(fmt::format("/proc/{}/ns/net", other->pid())), inode_of(lan->netns_path(2)));
  EXPECT_NE(inode_of(lan->netns_path(2)), device_one);
}

TEST(TestLan, DaemonStartsOnADevice) {
  auto lan = TestLan::create(2);
  ASSERT_TRUE(lan) << lan.error();
  DaemonOptions options;
  options.program = ip_program();
  // This command suits the test because its output reveals the namespace it was started in and it
  // ends by itself, so its exit can be awaited.
  options.args = {"-o", "-4", "address", "show", "dev", "lan0"};
  options.network_namespace = lan->netns_path(2);
  auto daemon = DaemonProcess::start(std::move(options));
  ASSERT_TRUE(daemon) << daemon.error();
  ASSERT_EQ(daemon->wait_exit(), ExitStatus::exited(0)) << daemon->diagnostics();
  EXPECT_THAT(daemon->stdout_text(), HasSubstr("inet 198.18.0.12/15 "));
}

TEST(TestLan, RunsCommandsOnADevice) {
  auto lan = TestLan::create(1);
  ASSERT_TRUE(lan) << lan.error();
  const std::string name = lan->namespace_name(1);

  // run takes a device number and hands back the exit status for the caller to judge.
  // run_expecting_success takes a namespace name and turns a nonzero exit into an error.
  auto shown = lan->run(1, {"ip", "-o", "link", "show"});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(shown->status, ExitStatus::exited(0)) << shown->stderr_text;
  EXPECT_THAT(shown->stdout_text, HasSubstr(": lan0@"));

  // A change made by a command stays in the device's namespace.
  auto added =
      lan->run_expecting_success(name, {"ip", "address", "add", "198.18.7.7/32", "dev", "lan0"});
  ASSERT_TRUE(added) << added.error();
  auto listed = lan->run_expecting_success(name, {"ip", "-o", "-4", "address", "show"});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_THAT(*listed, HasSubstr("198.18.7.7/32"));

  struct Case {
    std::vector<std::string> command;
    std::string expected;
  };
  // The three fail at different stages: the first program runs and exits with 1, the second cannot
  // be found, and the third command names no program at all.
  const std::vector<Case> failing{
      {{"ip", "link", "show", "dev", "nonexistent0"}, "ended with exit code 1"},
      {{"no-such-program-here"}, "no program no-such-program-here"},
      {{}, "an empty command"},
  };
  for (const Case& c : failing) {
    auto result = lan->run_expecting_success(name, c.command);
    ASSERT_FALSE(result) << c.expected;
    EXPECT_THAT(result.error(), HasSubstr(c.expected));
  }
}

TEST(TestLan, LeavesTheTestsNamespaceAsItWasAndRemovesItsOwn) {
  const Names interfaces_before = interface_names();
  // The settings the LAN changes in its own namespaces.
  const std::vector<std::string> keys{"ipv6/conf/all/disable_ipv6",
                                      "ipv6/conf/default/disable_ipv6",
                                      "ipv6/conf/default/accept_dad"};
  std::vector<std::string> settings_before;
  for (const auto& key : keys)
    settings_before.push_back(network_sysctl(key));
  auto settings_now = [&] {
    std::vector<std::string> settings;
    for (const auto& key : keys)
      settings.push_back(network_sysctl(key));
    return settings;
  };
  // Declared outside the block because the names are needed after the LAN has gone.
  std::string prefix;
  Names created;
  {
    auto lan = TestLan::create(3);
    ASSERT_TRUE(lan) << lan.error();
    std::vector<std::string> in_hub;
    ASSERT_TRUE(in_network_namespace(lan->hub_netns_path(), [&] { in_hub = settings_now(); }));
    // Indexes follow the order of `keys`: 0 and 1 are the two disable_ipv6 settings, 2 is
    // accept_dad.
    EXPECT_EQ(in_hub[0], "1");
    EXPECT_EQ(in_hub[1], "1");
    std::vector<std::string> in_device;
    ASSERT_TRUE(lan->in_device(1, [&] { in_device = settings_now(); }));
    // 0 turns duplicate address detection off, which lets IPv6 addresses be used without a
    // tentative phase.
    EXPECT_EQ(in_device[2], "0");
    // Read in the test's own namespace while the LAN still stands. A setting written in the wrong
    // namespace shows here even if teardown were to put it back.
    EXPECT_EQ(settings_now(), settings_before);

    prefix = lan->name_prefix();
    created = Names(lan->namespaces().begin(), lan->namespaces().end());
    EXPECT_EQ(created, (Names{prefix + "hub", prefix + "d1", prefix + "d2", prefix + "d3"}));
    // Compares the LAN's own record with what the system lists, so a namespace that was made but
    // not recorded, and would then be left behind, is noticed.
    EXPECT_EQ(ours(named_network_namespaces(), prefix), created);
    EXPECT_EQ(interface_names(), interfaces_before);
  }
  EXPECT_EQ(ours(named_network_namespaces(), prefix), Names{});
  EXPECT_EQ(interface_names(), interfaces_before);
  EXPECT_EQ(settings_now(), settings_before);
}

TEST(TestLan, TornDownWhenTheTestThrowsAndOnceWhenMoved) {
  Names created;
  try {
    auto lan = TestLan::create(2);
    ASSERT_TRUE(lan) << lan.error();
    created = Names(lan->namespaces().begin(), lan->namespaces().end());
    // Unwinding destroys `lan` before the handler runs, so the removal is over by the time the
    // paths are checked.
    throw std::runtime_error("a failing test");
  } catch (const std::runtime_error&) {
  }
  // Two devices and the hub. Without this check an empty set would let the loop below pass without
  // looking at a single path.
  ASSERT_EQ(created.size(), 3u);
  for (const auto& name : created) {
    EXPECT_FALSE(std::filesystem::exists(TestLan::path_of(name))) << name;
  }

  auto first = TestLan::create(1);
  ASSERT_TRUE(first) << first.error();
  const std::string prefix = first->name_prefix();
  TestLan moved = std::move(*first);
  {
    // The moved-from LAN owns nothing any more: ending it leaves the devices.
    TestLan gone = std::move(*first);
    EXPECT_EQ(gone.device_count(), 0u);
  }
  EXPECT_EQ(moved.device_count(), 1u);
  EXPECT_TRUE(std::filesystem::exists(moved.netns_path(1)));
  // The hub and the one device, both still there after the emptied LAN ended.
  EXPECT_EQ(ours(named_network_namespaces(), prefix).size(), 2u);

  auto replacement = TestLan::create(1);
  ASSERT_TRUE(replacement) << replacement.error();
  // Assigning over a LAN that still owns namespaces has to remove those first. The old prefix must
  // then be gone from the system, while the LAN taken over keeps its own.
  moved = std::move(*replacement);
  EXPECT_EQ(ours(named_network_namespaces(), prefix), Names{});
  EXPECT_TRUE(std::filesystem::exists(moved.netns_path(1)));
}

TEST(TestLan, TwoLansAtOnceAreApartAndOutliveEachOther) {
  auto first = TestLan::create(2);
  auto second = TestLan::create(2);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->name_prefix(), second->name_prefix());
  // Addresses follow the device number, so device 1 has the same ones in both LANs. That causes no
  // conflict only because the namespaces are different.
  EXPECT_NE(inode_of(first->netns_path(1)), inode_of(second->netns_path(1)));
  *first = std::move(*second);

  // The survivor still carries traffic after the other is gone.
  UniqueFd receiver;
  ASSERT_TRUE(first->in_device(2, [&] { receiver = bound_udp(AF_INET); }));
  ASSERT_TRUE(receiver);
  std::string failure;
  ASSERT_TRUE(first->in_device(1, [&] {
    failure = send_from_fresh_socket(
        AF_INET, address_of(AF_INET, first->ipv4_address(2), local_port(receiver.get())), "hello");
  }));
  ASSERT_EQ(failure, "");
  // Read from the test's own namespace; the receiver remains attached to device 2.
  const auto got = receive(receiver.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "hello");
}

// A namespace made outside any LAN, deleted at the end of the test either way.
struct StrayNamespace {
  std::string name;
  // Takes the name and creates nothing, so cleanup is already arranged before add_named_namespace
  // runs.
  explicit StrayNamespace(std::string stray) : name(std::move(stray)) {}
  // The result is ignored because the namespace may be gone by now, as `left_behind` is once a LAN
  // has been built.
  ~StrayNamespace() { delete_named_network_namespace(name); }
  // A copy would delete the namespace when it ended, while the original was still in use.
  StrayNamespace(const StrayNamespace&) = delete;
  StrayNamespace& operator=(const StrayNamespace&) = delete;
  bool exists() const { return std::filesystem::exists(TestLan::path_of(name)); }
};

tl::expected<void, std::string> add_named_namespace(const std::string& name) {
  auto result = NetnsChild::run({ip_program(), {"netns", "add", name}, {}, {}, {}, {}});
  if (!result) return tl::unexpected(result.error());
  // Passes on what the command wrote to stderr, so a failing test shows the reason.
  if (result->status != ExitStatus::exited(0)) return tl::unexpected(result->stderr_text);
  return {};
}

TEST(TestLan, CreationRemovesNamespacesLeftByEndedTestProcessesOnly) {
  pid_t ended;
  {
    auto child = NetnsChild::spawn({"/bin/true", {}, {}, {}, {}, {}});
    ASSERT_TRUE(child) << child.error();
    ASSERT_EQ(child->wait_exit(), ExitStatus::exited(0));
    // The child has been waited for, so this number no longer belongs to a running process unless
    // the system hands it out again.
    ended = child->pid();
  }
  // Sleeps long enough for its process number to stay in use while the LAN is built.
  auto living = NetnsChild::spawn({"/bin/sleep", {"30"}, {}, {}, {}, {}});
  ASSERT_TRUE(living) << living.error();

  // The three names differ in one respect at a time. The first carries an ended process's number,
  // the second a living one's, and the third again the ended one's but with "x" where the others
  // have a number. Of these, the first alone may be removed.
  StrayNamespace left_behind(fmt::format("vt-{}-1-d1", ended));
  StrayNamespace still_owned(fmt::format("vt-{}-1-d1", living->pid()));
  StrayNamespace someone_elses(fmt::format("vt-{}-x-d1", ended));
  for (const auto* stray : {&left_behind, &still_owned, &someone_elses}) {
    auto added = add_named_namespace(stray->name);
    // The namespace of an ended process is fair game for every test process
    // building a LAN meanwhile, even between `ip netns add` creating its file
    // and binding it; a LAN built elsewhere has then done what this test
    // checks, and the namespace is made again.
    for (int attempt = 0; !added && stray == &left_behind && attempt < 20; ++attempt) {
      added = add_named_namespace(stray->name);
    }
    ASSERT_TRUE(added) << stray->name << ": " << added.error();
  }

  // Creating a LAN is what sets off the removal; its devices are not used.
  auto lan = TestLan::create(1);
  ASSERT_TRUE(lan) << lan.error();
  EXPECT_FALSE(left_behind.exists());
  EXPECT_TRUE(still_owned.exists());
  EXPECT_TRUE(someone_elses.exists());
}

TEST(TestLan, BuildingBlocksJoinTwoLansThroughADeviceWithALinkOnEach) {
  auto lan = TestLan::create(1);
  ASSERT_TRUE(lan) << lan.error();
  auto second_bridge = lan->add_bridge();
  ASSERT_TRUE(second_bridge) << second_bridge.error();
  EXPECT_EQ(*second_bridge, "br1");
  // Sits in another subnet with a /24, since br1 is a separate link. Its address is given
  // explicitly and does not follow the device number.
  auto behind = lan->add_device(DeviceAddresses{"198.19.0.12", 24, "fd01::12", 64}, "br1");
  ASSERT_TRUE(behind) << behind.error();
  EXPECT_EQ(*behind, 2u);
  EXPECT_EQ(lan->bridge_of(2), "br1");

  auto middle = lan->add_namespace("mid");
  ASSERT_TRUE(middle) << middle.error();
  EXPECT_EQ(*middle, lan->name_prefix() + "mid");
  // A name already in use is refused rather than handed back a second time.
  EXPECT_FALSE(lan->add_namespace("mid"));
  // The result is the name of the link's end in the hub, which the check of the hub's interfaces
  // relies on.
  auto outer_port = lan->plug_into_bridge(*middle, "lan0", "br0");
  auto inner_port = lan->plug_into_bridge(*middle, "lan1", "br1");
  ASSERT_TRUE(outer_port) << outer_port.error();
  ASSERT_TRUE(inner_port) << inner_port.error();
  EXPECT_EQ(interfaces_in_namespace(*middle), (Names{"lo", "lan0", "lan1"}));
  EXPECT_EQ(interfaces_in_namespace(lan->hub_namespace_name()),
            (Names{"lo", "br0", "br1", "p1", "p2", *outer_port, *inner_port}));
  for (const auto& address : {std::vector<std::string>{"198.18.0.1/24", "lan0"},
                              std::vector<std::string>{"198.19.0.1/24", "lan1"}}) {
    auto added = lan->run_expecting_success(
        *middle, {"ip", "address", "add", address[0], "dev", address[1]});
    ASSERT_TRUE(added) << added.error();
  }

  // The middle device reaches a device on each side, each over its own link.
  for (std::size_t device : {1, 2}) {
    SCOPED_TRACE(device);
    UniqueFd receiver;
    ASSERT_TRUE(lan->in_device(device, [&] { receiver = bound_udp(AF_INET); }));
    ASSERT_TRUE(receiver);
    std::string failure;
    ASSERT_TRUE(in_network_namespace(TestLan::path_of(*middle), [&] {
      failure = send_from_fresh_socket(
          AF_INET, address_of(AF_INET, lan->ipv4_address(device), local_port(receiver.get())),
          "across");
    }));
    ASSERT_EQ(failure, "");
    const auto got = receive(receiver.get());
    ASSERT_TRUE(got);
    // The kernel takes the source address from the link it sends on, so this shows which of the
    // two links carried the datagram.
    EXPECT_EQ(got->source, device == 1 ? "198.18.0.1" : "198.19.0.1");
  }

  // Copied now because the assignment below replaces the LAN and its list.
  const Names created(lan->namespaces().begin(), lan->namespaces().end());
  // Being on the LAN's list is what puts the added namespace among those whose removal is checked
  // at the end.
  EXPECT_TRUE(created.contains(*middle));
  *lan = TestLan::create(0).value();
  for (const auto& name : created) {
    EXPECT_FALSE(std::filesystem::exists(TestLan::path_of(name))) << name;
  }
}

TEST(TestLan, ADelayLineCarriesFullSizedFramesBothWaysFromItsOwnBridge) {
  auto lan = TestLan::create(2);
  ASSERT_TRUE(lan) << lan.error();
  auto line = DelayLine::insert(*lan, 1, std::chrono::milliseconds(5));
  ASSERT_TRUE(line) << line.error();
  // Device 1 has been moved to the delay line's own bridge while device 2 stays on the original
  // one, so traffic between them has to cross the line.
  EXPECT_EQ(lan->bridge_of(1), line->bridge());
  EXPECT_EQ(lan->bridge_of(2), std::string(TestLan::kBridgeName));
  auto port = lan->run_expecting_success(lan->hub_namespace_name(),
                                         {"ip", "-o", "link", "show", lan->hub_port(1)});
  ASSERT_TRUE(port) << port.error();
  // The trailing space keeps a longer name with the same beginning from matching, as br10 would
  // for br1.
  EXPECT_THAT(*port, HasSubstr("master " + line->bridge() + " "));

  // Both ways, in datagrams as large as the link's MTU allows.
  const std::string payload(1472, 'd');
  // 1472 bytes of payload, 8 of UDP header and 20 of IPv4 header make 1500, the usual Ethernet
  // MTU, so each datagram fills one frame without being fragmented.
  for (const auto& [from, to] : {std::pair{1, 2}, std::pair{2, 1}}) {
    SCOPED_TRACE(fmt::format("d{} to d{}", from, to));
    UniqueFd receiver;
    ASSERT_TRUE(lan->in_device(to, [&] { receiver = bound_udp(AF_INET); }));
    ASSERT_TRUE(receiver);
    std::string failure;
    ASSERT_TRUE(lan->in_device(from, [&, to = to] {
      failure = send_from_fresh_socket(
          AF_INET, address_of(AF_INET, lan->ipv4_address(to), local_port(receiver.get())),
          payload);
    }));
    ASSERT_EQ(failure, "");
    const auto got = receive(receiver.get());
    ASSERT_TRUE(got) << "nothing arrived";
    EXPECT_EQ(got->payload, payload);
    // The sender's address must survive the crossing, so the delay line has to be invisible to the
    // devices at IP level.
    EXPECT_EQ(got->source, lan->ipv4_address(from));
  }
}

}  // namespace
}  // namespace orb::test
