// Which senders count as on an interface's link: those inside its subnets, and IPv6
// link-local ones, which can only have come over the link they arrived on.
#include "discovery/mdns/interfaces.h"

#include <gtest/gtest.h>

namespace orb::mesh::mdns {
namespace {

using boost::asio::ip::make_address;

TEST(SourceOnLink, InsideTheInterfaceSubnetsOrLinkLocal) {
  InterfaceInfo lan{3, "lan0", {}, {}};
  for (const auto& [address, prefix] :
       {std::pair{"198.18.0.12", 15u}, std::pair{"fd00::12", 64u}, std::pair{"10.1.2.3", 27u}}) {
    lan.addresses.push_back(make_address(address));
    lan.subnets.push_back({make_address(address), prefix});
  }
  struct Case {
    const char* source;
    bool on_link;
  };
  for (const auto& entry : {
           Case{"198.18.0.13", true},
           Case{"198.19.255.254", true},  // the far end of the /15
           Case{"198.20.0.1", false},
           Case{"10.1.2.31", true},
           Case{"10.1.2.32", false},  // just past the /27
           Case{"10.66.0.1", false},
           Case{"fd00::99", true},
           Case{"fd00:0:0:1::99", false},
           Case{"fe80::1234", true},
           Case{"2001:db8::1", false},
           Case{"0.0.0.0", false},
       }) {
    EXPECT_EQ(source_on_link(lan, make_address(entry.source)), entry.on_link) << entry.source;
  }
  EXPECT_FALSE(source_on_link(InterfaceInfo{4, "bare", {}, {}}, make_address("198.18.0.13")))
      << "an interface without subnets has no link to be on";
}

}  // namespace
}  // namespace orb::mesh::mdns
