// What a browse reports: instances of a service type appearing, resolving (again) and
// going away.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace orb::mesh::mdns {

// A service instance another host announces, with everything needed to reach it.
struct ResolvedService {
  std::string service_type;
  std::string fullname;   // "<instance>.<service type>"
  std::string host_name;  // the SRV target
  std::uint16_t port = 0;
  // TXT entries whose value is valid UTF-8 text; an entry without "=" has an empty
  // value. The first entry of a key wins.
  std::map<std::string, std::string> txt;
  // The host's addresses as announced; IPv6 link-local ones carry the scope of the
  // interface they were heard on. No repeats.
  std::vector<boost::asio::ip::address> addresses;
  // The sender its SRV record was last heard from.
  boost::asio::ip::address source;
};

namespace browse_event {
struct SearchStarted {
  std::string service_type;
};
struct ServiceFound {  // a PTR seen, not yet resolved
  std::string service_type;
  std::string fullname;
};
// Sent when an instance's SRV, TXT and addresses are complete and differ from what was
// last sent, and again on a refresh half an SRV lifetime after the last one (so a live
// instance is resolved again at least once per refresh period).
struct ServiceResolved {
  ResolvedService service;
};
// The instance said goodbye (and did not come back within a second) or its records
// expired.
struct ServiceRemoved {
  std::string service_type;
  std::string fullname;
};
struct SearchStopped {
  std::string service_type;
};
}  // namespace browse_event

using BrowseEvent =
    std::variant<browse_event::SearchStarted, browse_event::ServiceFound,
                 browse_event::ServiceResolved, browse_event::ServiceRemoved,
                 browse_event::SearchStopped>;

}  // namespace orb::mesh::mdns
