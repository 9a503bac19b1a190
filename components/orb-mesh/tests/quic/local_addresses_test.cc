/*
 * Checks how interface addresses become the ordered list offered for QUIC. local_addresses_rank
 * drops unusable ones, puts overlay addresses after plain ones and can fall back to a probe for
 * the default route; local_addresses_for_quic_from filters a ranked list by two switches. Both get
 * their input as arguments here, and the results are compared as text, in order.
 */
#include "orb/mesh/quic/local_addresses.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace orb::mesh {
namespace {

using boost::asio::ip::make_address;

std::vector<std::string> texts(const std::vector<boost::asio::ip::address>& addresses) {
  std::vector<std::string> result;
  for (const auto& address : addresses) result.push_back(address.to_string());
  return result;
}

TEST(LocalAddresses, RankingTable) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> interfaces;  // name, address
    std::optional<std::string> probe;
    std::vector<std::string> ranked;
  };
  // The first row shows the family rule: eth0 gives a plain IPv4 address and no IPv6 one, so the
  // IPv4 overlay address stays behind it while fd7a:115c:a1e0::5 is dropped. With no plain address
  // at all, as in the tun0 row, both overlay addresses stay.
  const std::vector<Case> cases = {
      {"overlay of the missing family goes",
       {{"eth0", "192.168.1.5"}, {"tailscale0", "100.101.102.103"}, {"tailscale0", "fd7a:115c:a1e0::5"}},
       std::nullopt,
       {"192.168.1.5", "100.101.102.103"}},
      {"both plain families keep both overlays, after the plain ones",
       {{"wg0", "10.8.0.2"}, {"eth0", "192.168.1.5"}, {"wg0", "fd01::2"}, {"eth0", "2001:db8::5"}},
       std::nullopt,
       {"192.168.1.5", "2001:db8::5", "10.8.0.2", "fd01::2"}},
      {"bridges and containers are skipped, case-insensitively",
       {{"vEthernet (WSL)", "172.20.0.1"}, {"Docker0", "172.17.0.1"}, {"br-1234", "172.18.0.1"},
        {"eth0", "192.168.1.5"}},
       std::nullopt,
       {"192.168.1.5"}},
      {"loopback, link-local and unspecified never appear",
       {{"lo", "127.0.0.1"}, {"lo", "::1"}, {"eth0", "169.254.3.4"}, {"eth0", "fe80::1"},
        {"eth0", "0.0.0.0"}, {"eth0", "::"}, {"eth0", "10.0.0.7"}},
       std::nullopt,
       {"10.0.0.7"}},
      {"a repeated address appears once, at its first place",
       {{"eth0", "192.168.1.5"}, {"eth1", "192.168.1.5"}, {"eth1", "10.0.0.1"}},
       std::nullopt,
       {"192.168.1.5", "10.0.0.1"}},
      {"only an overlay: it is all there is",
       {{"tun0", "10.8.0.2"}, {"tun0", "fd01::2"}},
       std::nullopt,
       {"10.8.0.2", "fd01::2"}},
      {"nothing usable: the default route stands in",
       {{"lo", "127.0.0.1"}, {"eth0", "fe80::1"}},
       "192.168.7.7",
       {"192.168.7.7"}},
      {"nothing usable and no default route", {{"lo", "127.0.0.1"}}, std::nullopt, {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<InterfaceAddress> interfaces;
    for (const auto& [name, address] : test.interfaces) {
      // The last two values are the same in every entry, so they cannot account for the expected
      // order.
      interfaces.push_back(InterfaceAddress{name, make_address(address), 1, 0});
    }
    const auto probe = [&]() -> std::optional<boost::asio::ip::address> {
      if (!test.probe) return std::nullopt;
      return make_address(*test.probe);
    };
    EXPECT_EQ(texts(local_addresses_rank(interfaces, probe)), test.ranked);
  }
}

TEST(LocalAddresses, AnUnreadableListLeavesTheDefaultRoute) {
  // nullopt stands for a list that could not be read, as opposed to one read and found empty; the
  // probe's address is then the whole result.
  const auto probe = [] { return std::optional(make_address("10.1.1.1")); };
  EXPECT_EQ(texts(local_addresses_rank(std::nullopt, probe)), std::vector<std::string>{"10.1.1.1"});
}

TEST(LocalAddresses, TheTestSwitchesTextsDecideWhatIsOffered) {
  const std::vector<boost::asio::ip::address> ranked = {
      make_address("192.168.1.5"), make_address("100.101.102.103"), make_address("fd7a:115c:a1e0::5"),
      make_address("100.128.0.1")};
  struct Case {
    const char* relay_only;
    const char* exclude_overlay;
    std::vector<std::string> result;
  };
  // Unset, empty and "0" leave a switch off; "1" and "yes" turn it on. Relay-only empties the list
  // whether or not overlays are excluded too.
  const Case cases[] = {
      {nullptr, nullptr, {"192.168.1.5", "100.101.102.103", "fd7a:115c:a1e0::5", "100.128.0.1"}},
      {"0", "", {"192.168.1.5", "100.101.102.103", "fd7a:115c:a1e0::5", "100.128.0.1"}},
      {nullptr, "1", {"192.168.1.5", "100.128.0.1"}},
      {"", "yes", {"192.168.1.5", "100.128.0.1"}},
      {"1", nullptr, {}},
      {"yes", "1", {}},
  };
  const auto text = [](const char* value) {
    // A string_view must not be built from a null pointer, so null becomes an empty optional,
    // distinct from the text "".
    return value ? std::optional<std::string_view>(value) : std::nullopt;
  };
  for (const auto& test : cases) {
    const LocalAddressSwitches switches{local_address_switch_on(text(test.relay_only)),
                                        local_address_switch_on(text(test.exclude_overlay))};
    EXPECT_EQ(texts(local_addresses_for_quic_from(ranked, switches)), test.result);
  }
}

}  // namespace
}  // namespace orb::mesh
