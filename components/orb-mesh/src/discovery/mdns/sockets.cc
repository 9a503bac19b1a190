/*
 * Opens, steers and reads the UDP sockets that carry multicast DNS. open() builds each socket as a
 * raw descriptor, because its options must be set before and around the bind, and then hands it to
 * Boost.Asio. follow() brings the group memberships in line with a list of interfaces and records
 * them in joined_v4_ and joined_v6_. send() consults those sets, so a multicast message leaves
 * only on interfaces that an earlier follow() joined. receive() uses recvmsg directly, since the
 * arrival interface and hop limit come as control messages beside the payload.
 */
#include "discovery/mdns/sockets.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>

#include "orb/proto/unique_fd.h"

namespace orb::mesh::mdns {
namespace {

using boost::asio::ip::udp;

// Large enough for any datagram a link carries in practice (jumbo frames included);
// anything longer arrives cut and is dropped.
constexpr std::size_t kMaxDatagramBytes = 9000;

const boost::asio::ip::address_v4 kGroupV4 = boost::asio::ip::make_address_v4("224.0.0.251");
const boost::asio::ip::address_v6 kGroupV6 = boost::asio::ip::make_address_v6("ff02::fb");

// Reads errno itself, so it has to run before another call can overwrite the value left by the
// failed step.
std::string step_failed(std::string_view step) {
  return fmt::format("{}: {}", step, std::strerror(errno));
}

// The size handed to the kernel is that of T, so the type of the caller's variable decides the
// option's length.
template <class T>
bool set_option(int fd, int level, int name, const T& value) {
  return ::setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

tl::expected<proto::UniqueFd, std::string> open_v4(std::uint16_t port) {
  proto::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return tl::unexpected(step_failed("opening the IPv4 mDNS socket"));
  const int on = 1;
  // Both options must be in place before bind(), which is where the kernel decides whether the
  // port may be shared.
  if (!set_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, on) ||
      !set_option(fd.get(), SOL_SOCKET, SO_REUSEPORT, on)) {
    return tl::unexpected(step_failed("sharing the IPv4 mDNS port"));
  }
  const int ttl = 255;
  // The IPv4 loop option traditionally takes an unsigned char, while its IPv6 counterpart takes an
  // int; hence the separate variable here.
  const unsigned char loop = 1;
  // IP_PKTINFO and IP_RECVTTL make the kernel attach the control messages that receive() looks
  // for; without them interface_index would stay 0 and hop_limit empty.
  if (!set_option(fd.get(), IPPROTO_IP, IP_PKTINFO, on) ||
      !set_option(fd.get(), IPPROTO_IP, IP_RECVTTL, on) ||
      !set_option(fd.get(), IPPROTO_IP, IP_TTL, ttl) ||
      !set_option(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, ttl) ||
      !set_option(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, loop)) {
    return tl::unexpected(step_failed("setting the IPv4 mDNS socket options"));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return tl::unexpected(step_failed(fmt::format("binding 0.0.0.0:{}", port)));
  }
  return fd;
}

// No socket (and no failure) when this host has no IPv6.
tl::expected<proto::UniqueFd, std::string> open_v6(std::uint16_t port) {
  proto::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) {
    // An empty UniqueFd is a success value here: open() tells it apart through valid() and carries
    // on with IPv4 alone.
    if (errno == EAFNOSUPPORT) return proto::UniqueFd();
    return tl::unexpected(step_failed("opening the IPv6 mDNS socket"));
  }
  const int on = 1;
  // IPV6_V6ONLY keeps the [::] socket from also covering IPv4, which has a socket of its own on
  // the same port. It has to be set before the bind.
  if (!set_option(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, on) ||
      !set_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, on) ||
      !set_option(fd.get(), SOL_SOCKET, SO_REUSEPORT, on)) {
    return tl::unexpected(step_failed("sharing the IPv6 mDNS port"));
  }
  const int hops = 255;
  if (!set_option(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, on) ||
      !set_option(fd.get(), IPPROTO_IPV6, IPV6_RECVHOPLIMIT, on) ||
      !set_option(fd.get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, hops) ||
      !set_option(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops) ||
      !set_option(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on)) {
    return tl::unexpected(step_failed("setting the IPv6 mDNS socket options"));
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_any;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // IPv6 switched off on every interface.
    if (errno == EADDRNOTAVAIL) return proto::UniqueFd();
    return tl::unexpected(step_failed(fmt::format("binding [::]:{}", port)));
  }
  return fd;
}

// The interface is chosen by imr_ifindex alone, with the local address left zero. A join answered
// with EADDRINUSE counts as done, because the socket is already a member; the same error on
// leaving is a failure.
bool change_v4_membership(int fd, std::uint32_t interface_index, bool join) {
  ip_mreqn request{};
  const auto group = kGroupV4.to_bytes();
  std::memcpy(&request.imr_multiaddr, group.data(), group.size());
  request.imr_ifindex = static_cast<int>(interface_index);
  const int result = ::setsockopt(fd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP,
                                  &request, sizeof(request));
  return result == 0 || (join && errno == EADDRINUSE);
}

// Follows the same rule as the IPv4 version: being a member already is a successful join.
bool change_v6_membership(int fd, std::uint32_t interface_index, bool join) {
  ipv6_mreq request{};
  const auto group = kGroupV6.to_bytes();
  std::memcpy(&request.ipv6mr_multiaddr, group.data(), group.size());
  request.ipv6mr_interface = interface_index;
  const int result = ::setsockopt(fd, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP,
                                  &request, sizeof(request));
  return result == 0 || (join && errno == EADDRINUSE);
}

void send_all(int fd, const udp::endpoint& to,
              const std::vector<std::vector<std::uint8_t>>& datagrams) {
  for (const auto& datagram : datagrams) {
    // A full send buffer or a link that just went away loses this datagram; mDNS
    // repeats itself, so there is nothing better to do.
    (void)::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
                   static_cast<socklen_t>(to.size()));
  }
}

}  // namespace

// v4_ starts without a descriptor and v6_ empty; open() fills them in, which is why the
// constructor is private.
MulticastSockets::MulticastSockets(boost::asio::io_context& context, std::uint16_t port)
    : port_(port), v4_(context) {}

tl::expected<std::unique_ptr<MulticastSockets>, std::string> MulticastSockets::open(
    boost::asio::io_context& context, std::uint16_t port) {
  auto v4 = open_v4(port);
  if (!v4) return tl::unexpected(v4.error());
  auto v6 = open_v6(port);
  if (!v6) return tl::unexpected(v6.error());
  // Plain new is needed because std::make_unique cannot reach the private constructor.
  std::unique_ptr<MulticastSockets> sockets(new MulticastSockets(context, port));
  boost::system::error_code error;
  sockets->v4_.assign(udp::v4(), v4->get(), error);
  if (error) return tl::unexpected("taking over the IPv4 mDNS socket: " + error.message());
  // Ownership moves only after assign() succeeded. Releasing earlier would leak the descriptor on
  // an error; not releasing would leave two owners closing the same one.
  v4->release();
  if (v6->valid()) {
    // v6_ gets a value only when there is an IPv6 descriptor, so an empty v6_ means "no IPv6" to
    // the other methods.
    sockets->v6_.emplace(context);
    sockets->v6_->assign(udp::v6(), v6->get(), error);
    if (error) return tl::unexpected("taking over the IPv6 mDNS socket: " + error.message());
    v6->release();
  }
  return sockets;
}

// Works in two passes: the first leaves the groups on interfaces missing from the list, the second
// joins or leaves per family on those listed. Calling it again with the same list changes nothing
// for memberships already held.
std::vector<InterfaceInfo> MulticastSockets::follow(const std::vector<InterfaceInfo>& interfaces) {
  auto is_listed = [&](std::uint32_t index) {
    return std::any_of(interfaces.begin(), interfaces.end(),
                       [index](const auto& interface) { return interface.index == index; });
  };
  for (auto* joined : {&joined_v4_, &joined_v6_}) {
    // Both sets go through the same loop, and the pointer comparison tells which family the
    // current one belongs to.
    const bool v4 = joined == &joined_v4_;
    for (auto it = joined->begin(); it != joined->end();) {
      if (is_listed(*it)) {
        ++it;
        continue;
      }
      if (v4) {
        // The result is ignored because the interface may already be gone from the kernel; the
        // index is forgotten either way.
        change_v4_membership(v4_.native_handle(), *it, false);
      } else if (v6_) {
        change_v6_membership(v6_->native_handle(), *it, false);
      }
      // erase() returns the next element, which keeps the iterator valid while the set shrinks.
      it = joined->erase(it);
    }
  }

  std::vector<InterfaceInfo> usable;
  for (const auto& interface : interfaces) {
    const bool want_v4 = interface.has_v4();
    // The index is recorded only when the join worked, so a failed join is tried again at the next
    // call.
    if (want_v4 && !joined_v4_.contains(interface.index) &&
        change_v4_membership(v4_.native_handle(), interface.index, true)) {
      joined_v4_.insert(interface.index);
    } else if (!want_v4 && joined_v4_.contains(interface.index)) {
      // The interface is still there but has lost its last IPv4 address, so this membership goes
      // while an IPv6 one may stay.
      change_v4_membership(v4_.native_handle(), interface.index, false);
      joined_v4_.erase(interface.index);
    }
    const bool want_v6 = v6_ && interface.has_v6();
    if (want_v6 && !joined_v6_.contains(interface.index) &&
        change_v6_membership(v6_->native_handle(), interface.index, true)) {
      joined_v6_.insert(interface.index);
    } else if (!want_v6 && joined_v6_.contains(interface.index)) {
      if (v6_) change_v6_membership(v6_->native_handle(), interface.index, false);
      joined_v6_.erase(interface.index);
    }
    // With interface 3 holding only an IPv4 address, a successful join puts 3 into joined_v4_ and
    // the interface is returned; had the join failed, neither set would hold 3 and it would be
    // left out.
    if (joined_v4_.contains(interface.index) || joined_v6_.contains(interface.index)) {
      usable.push_back(interface);
    }
  }
  return usable;
}

void MulticastSockets::send(const OutgoingMessage& message,
                            const std::vector<std::vector<std::uint8_t>>& datagrams) {
  // A unicast message goes by the family of its destination alone; interface_index and the joined
  // sets play no part. An IPv6 destination without an IPv6 socket is dropped silently.
  if (message.unicast_to) {
    const auto& to = *message.unicast_to;
    if (to.address().is_v4()) {
      send_all(v4_.native_handle(), to, datagrams);
    } else if (v6_) {
      send_all(v6_->native_handle(), to, datagrams);
    }
    return;
  }
  const std::uint32_t index = message.interface_index;
  if (joined_v4_.contains(index)) {
    ip_mreqn request{};
    request.imr_ifindex = static_cast<int>(index);
    // The outgoing interface is a lasting setting of the socket, so it is chosen anew before each
    // multicast send. If that fails nothing is sent, as the datagrams would otherwise leave on
    // whichever interface was chosen last.
    if (set_option(v4_.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, request)) {
      send_all(v4_.native_handle(), udp::endpoint(kGroupV4, port_), datagrams);
    }
  }
  if (v6_ && joined_v6_.contains(index)) {
    const int interface = static_cast<int>(index);
    if (set_option(v6_->native_handle(), IPPROTO_IPV6, IPV6_MULTICAST_IF, interface)) {
      // ff02::fb is link-local, so the destination needs the interface as its scope; a copy is
      // changed because kGroupV6 is shared and const.
      auto group = kGroupV6;
      group.scope_id(index);
      send_all(v6_->native_handle(), udp::endpoint(group, port_), datagrams);
    }
  }
}

// No value means recvmsg read nothing, whether the queue was empty or the call failed. A datagram
// that was read but cannot be used comes back with empty bytes instead, so a caller can tell the
// two apart.
std::optional<Datagram> MulticastSockets::receive(udp::socket& socket) {
  Datagram datagram;
  datagram.bytes.resize(kMaxDatagramBytes);
  sockaddr_storage source{};
  // The CMSG macros read cmsghdr structures in place from this buffer, which therefore needs their
  // alignment.
  alignas(cmsghdr) unsigned char control[256];
  iovec buffer{datagram.bytes.data(), datagram.bytes.size()};
  msghdr header{};
  header.msg_name = &source;
  header.msg_namelen = sizeof(source);
  header.msg_iov = &buffer;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof(control);
  const ssize_t received = ::recvmsg(socket.native_handle(), &header, MSG_DONTWAIT);
  if (received < 0) return std::nullopt;
  datagram.bytes.resize(static_cast<std::size_t>(received));
  // The received length never exceeds the buffer, so only this flag reveals that a datagram was
  // cut.
  if ((header.msg_flags & MSG_TRUNC) != 0) datagram.bytes.clear();

  for (cmsghdr* message = CMSG_FIRSTHDR(&header); message != nullptr;
       message = CMSG_NXTHDR(&header, message)) {
    if (message->cmsg_level == IPPROTO_IP && message->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      // Copied out with memcpy because CMSG_DATA is not guaranteed to be aligned for the structure
      // it holds.
      std::memcpy(&info, CMSG_DATA(message), sizeof(info));
      datagram.interface_index = static_cast<std::uint32_t>(info.ipi_ifindex);
    } else if (message->cmsg_level == IPPROTO_IPV6 && message->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(message), sizeof(info));
      datagram.interface_index = info.ipi6_ifindex;
    } else if ((message->cmsg_level == IPPROTO_IP && message->cmsg_type == IP_TTL) ||
               (message->cmsg_level == IPPROTO_IPV6 && message->cmsg_type == IPV6_HOPLIMIT)) {
      // The kernel delivers both the TTL and the hop limit as an int.
      int hops = 0;
      std::memcpy(&hops, CMSG_DATA(message), sizeof(hops));
      datagram.hop_limit = hops;
    }
  }
  if (source.ss_family == AF_INET && header.msg_namelen >= sizeof(sockaddr_in)) {
    // The endpoint's storage takes either address family, and the copied bytes include the family
    // field, so address() and port() work afterwards.
    std::memcpy(datagram.source.data(), &source, sizeof(sockaddr_in));
  } else if (source.ss_family == AF_INET6 && header.msg_namelen >= sizeof(sockaddr_in6)) {
    std::memcpy(datagram.source.data(), &source, sizeof(sockaddr_in6));
  } else {
    // Without a complete IPv4 or IPv6 source there is nobody to attribute the datagram to, so its
    // content is discarded.
    datagram.bytes.clear();
  }
  return datagram;
}

void MulticastSockets::close() {
  boost::system::error_code ignored;
  v4_.close(ignored);
  if (v6_) v6_->close(ignored);
  // Closing a socket ends its memberships in the kernel, so the sets are emptied to match and
  // send() finds no joined interface.
  joined_v4_.clear();
  joined_v6_.clear();
}

}  // namespace orb::mesh::mdns
