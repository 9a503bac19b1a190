/*
 * Puts server addresses in an order where IPv6 and IPv4 alternate, and picks an address by family.
 * Both public overloads go through one template, which relies on the `is_v6` overloads to tell the
 * families apart. The functions keep no state and leave their input unchanged.
 */
#include "orb/stun/server_address_order.h"

namespace orb::stun {
namespace {

bool is_v6(const SocketAddress& address) {
  return address.address().is_v6();
}
bool is_v6(const boost::asio::ip::address& address) {
  return address.is_v6();
}

template <typename Address>
std::vector<Address> interleave(std::span<const Address> addresses) {
  std::vector<Address> v6;
  std::vector<Address> v4;
  for (const auto& address : addresses)
    (is_v6(address) ? v6 : v4).push_back(address);
  std::vector<Address> out;
  out.reserve(addresses.size());
  // Runs to the end of the longer list, whose surplus follows in its given order: v6 {a, b, c}
  // with v4 {x} gives a, x, b, c.
  for (std::size_t i = 0; i < v6.size() || i < v4.size(); ++i) {
    if (i < v6.size()) out.push_back(v6[i]);
    if (i < v4.size()) out.push_back(v4[i]);
  }
  return out;
}

}  // namespace

std::vector<SocketAddress> addresses_interleave_families(std::span<const SocketAddress> addresses) {
  return interleave(addresses);
}

std::vector<boost::asio::ip::address> addresses_interleave_families(
    std::span<const boost::asio::ip::address> addresses) {
  return interleave(addresses);
}

std::optional<SocketAddress> address_first_of_family(
    std::span<const SocketAddress> resolved_addresses, const SocketAddress& reference) {
  for (const auto& address : resolved_addresses) {
    if (address.address().is_v6() == reference.address().is_v6()) return address;
  }
  return std::nullopt;
}

}  // namespace orb::stun
