// The description of a service instance to register with the responder, checked before
// the responder sees it: its names under ".local.", the instance label and the TXT
// entries. A description that fails the check is a text naming the rule it broke.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace orb::mesh::mdns {

// A service instance to register. Build it with service_info_build, which checks the
// names and the TXT entries.
struct ServiceInfo {
  std::string service_type;   // "_veltrino._tcp.local."
  std::string instance_name;  // one label: the instance
  std::string host_name;      // "<label>.local."
  // With auto_addresses the responder answers, on each interface, with that
  // interface's own addresses and ignores `addresses`.
  std::vector<boost::asio::ip::address> addresses;
  bool auto_addresses = true;
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // in this order

  // instance_name + "." + service_type.
  std::string fullname() const;
};

// Fails with a text when a name is not a valid DNS name under ".local.", the instance
// label is empty or longer than 63 bytes, a TXT key is empty, contains "=" or a
// TXT entry ("key=value") is longer than 255 bytes.
tl::expected<ServiceInfo, std::string> service_info_build(
    std::string service_type, std::string instance_name, std::string host_name,
    std::vector<boost::asio::ip::address> addresses, bool auto_addresses, std::uint16_t port,
    std::vector<std::pair<std::string, std::string>> txt);

}  // namespace orb::mesh::mdns
