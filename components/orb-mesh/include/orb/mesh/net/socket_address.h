// A transfer address as every layer above the sockets passes it: discovery announces
// it, signaling carries it, the connection strategy dials it and journals name it. A
// plain value; the text form is what clients, logs and journals show, and parsing it
// back refuses anything but an address and a port.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orb::mesh {

// A transfer address: an IPv4 or IPv6 address (an IPv6 one with its scope id) and a port,
// plus the IPv6 flow label, which takes part in equality.
struct SocketAddress {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
  std::uint32_t flow_info = 0;  // IPv6 only

  bool is_loopback() const { return address.is_loopback(); }
  bool is_v6() const { return address.is_v6(); }
  bool operator==(const SocketAddress&) const = default;
};

// "10.0.0.5:5000", "[fe80::1%3]:5000" (the scope id in decimal, only when set).
std::string socket_address_text(const SocketAddress& address);
// The reverse for "a.b.c.d:port" and "[v6]:port"; none for anything else.
std::optional<SocketAddress> socket_address_parse(std::string_view text);

}  // namespace orb::mesh
