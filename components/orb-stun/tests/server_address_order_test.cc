/*
 * Checks the order of interleaved addresses and the choice by family. A table of given and
 * expected lists runs through the socket address overload, and single tests cover the plain
 * address overload and the family lookup. All the addresses are literals, so no name is resolved.
 */
#include "orb/stun/server_address_order.h"

#include <gtest/gtest.h>

namespace orb::stun {
namespace {

SocketAddress at(const char* text) {
  // One port for all, so that comparisons turn on the address alone.
  return {boost::asio::ip::make_address(text), 3478};
}

struct InterleaveCase {
  const char* name;
  std::vector<SocketAddress> given;
  std::vector<SocketAddress> expected;
};

class AddressesInterleaveFamilies : public ::testing::TestWithParam<InterleaveCase> {};

// Compares whole vectors, so a lost, doubled or misplaced address fails the case.
TEST_P(AddressesInterleaveFamilies, StartsWithIpv6AndKeepsEachFamilysOrder) {
  EXPECT_EQ(addresses_interleave_families(GetParam().given), GetParam().expected);
}

// The cases cover an empty list, a surplus in either family and a list of one family, which must
// come back unchanged. Each `name` becomes part of the test's name, so it has to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, AddressesInterleaveFamilies,
    ::testing::Values(
        InterleaveCase{"empty", {}, {}},
        InterleaveCase{"ipv4_first_given",
                       {at("198.19.0.10"), at("198.19.0.11"), at("fd19::10")},
                       {at("fd19::10"), at("198.19.0.10"), at("198.19.0.11")}},
        InterleaveCase{"alternating",
                       {at("fd19::10"), at("fd19::11"), at("198.19.0.10"), at("198.19.0.11")},
                       {at("fd19::10"), at("198.19.0.10"), at("fd19::11"), at("198.19.0.11")}},
        InterleaveCase{"one_family",
                       {at("198.19.0.12"), at("198.19.0.10")},
                       {at("198.19.0.12"), at("198.19.0.10")}},
        InterleaveCase{"more_ipv6",
                       {at("fd19::1"), at("fd19::2"), at("fd19::3"), at("198.19.0.1")},
                       {at("fd19::1"), at("198.19.0.1"), at("fd19::2"), at("fd19::3")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AddressesInterleaveFamilies, PlainAddressesFollowTheSameOrder) {
  const std::vector<boost::asio::ip::address> given{boost::asio::ip::make_address("198.19.0.10"),
                                                    boost::asio::ip::make_address("fd19::10")};
  // Written through `given` to show that the two entries merely swap places.
  const std::vector<boost::asio::ip::address> expected{given[1], given[0]};
  EXPECT_EQ(addresses_interleave_families(given), expected);
}

TEST(AddressFirstOfFamily, TakesTheFirstOfTheReferenceFamily) {
  // Two IPv4 entries, so the test can tell the first match from a later one; the references are
  // not in the list, as only their family counts.
  const std::vector<SocketAddress> resolved{at("fd19::10"), at("198.19.0.11"), at("198.19.0.10")};
  EXPECT_EQ(address_first_of_family(resolved, at("198.18.1.11")), at("198.19.0.11"));
  EXPECT_EQ(address_first_of_family(resolved, at("fd19::99")), at("fd19::10"));
  // With no address of the wanted family the result is empty, not one of the other family.
  const std::vector<SocketAddress> only_v4{at("198.19.0.10")};
  EXPECT_FALSE(address_first_of_family(only_v4, at("fd19::99")).has_value());
}

}  // namespace
}  // namespace orb::stun
