// The responder's two UDP sockets: IPv4 on 0.0.0.0 and IPv6 on [::] at the mDNS port,
// shared with any other responder of the host, joined to 224.0.0.251 and ff02::fb on
// each interface in use, sending on one chosen interface at a time, and telling on
// which interface each datagram arrived. Multicast leaves with TTL / hop limit 255 and
// comes back to this host too, which is how a host sees its own announcements. Unicast
// answers leave with 255 too, so that receivers can tell they were not routed; each
// datagram tells the TTL or hop limit it arrived with.
//
// Opening fails with a text naming the step; a host without IPv6 gets an IPv4 socket
// alone. Joining or sending on one interface can fail (it went away, it has no address
// of the family); that only skips the interface.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "discovery/mdns/types.h"

namespace boost::asio {
class io_context;
}

namespace orb::mesh::mdns {

struct Datagram {
  std::vector<std::uint8_t> bytes;
  boost::asio::ip::udp::endpoint source;
  std::uint32_t interface_index = 0;
  // The TTL (IPv4) or hop limit (IPv6) it arrived with, where the socket said.
  std::optional<int> hop_limit;
};

class MulticastSockets {
 public:
  static tl::expected<std::unique_ptr<MulticastSockets>, std::string> open(
      boost::asio::io_context& context, std::uint16_t port);

  MulticastSockets(const MulticastSockets&) = delete;
  MulticastSockets& operator=(const MulticastSockets&) = delete;

  // Joins the groups on new interfaces and leaves them on those gone. The interfaces
  // joined for at least one family, which are the ones to use.
  std::vector<InterfaceInfo> follow(const std::vector<InterfaceInfo>& interfaces);

  // To the groups of every family joined on the interface, or to one address.
  void send(const OutgoingMessage& message,
            const std::vector<std::vector<std::uint8_t>>& datagrams);

  boost::asio::ip::udp::socket& v4() { return v4_; }
  boost::asio::ip::udp::socket* v6() { return v6_ ? &*v6_ : nullptr; }

  // The next datagram waiting on the socket, if any; never blocks.
  std::optional<Datagram> receive(boost::asio::ip::udp::socket& socket);

  void close();

 private:
  MulticastSockets(boost::asio::io_context& context, std::uint16_t port);

  std::uint16_t port_;
  boost::asio::ip::udp::socket v4_;
  std::optional<boost::asio::ip::udp::socket> v6_;
  std::set<std::uint32_t> joined_v4_;
  std::set<std::uint32_t> joined_v6_;
};

}  // namespace orb::mesh::mdns
