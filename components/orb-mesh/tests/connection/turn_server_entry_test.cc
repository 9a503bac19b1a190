/*
 * Checks how TURN credentials become a server entry, above all what happens to the optional TLS
 * server name: absent, taken as an IP address, taken as a DNS name, or refused with an error. Each
 * table case passes one name through the conversion, and a helper flattens the result to a single
 * string for comparison. When the conversion succeeds, the server, user name and credential must
 * come through unchanged.
 */
#include "orb/mesh/connection/turn_server_entry.h"

#include <gtest/gtest.h>

namespace orb::mesh {
namespace {

struct EntryCase {
  const char* name;
  std::optional<std::string> tls_server_name;
  // "address:..." or "dns:..." for the name checked, "" for none, else the error's text.
  std::string expected;
};

// The prefix shows which alternative the name was stored as, so an address kept as a DNS name
// would fail the comparison.
std::string shown(const tl::expected<TurnServerEntry, RelayError>& entry) {
  if (!entry) return entry.error().display();
  if (!entry->tls_name) return "";
  if (const auto* address = std::get_if<RelayTlsAddressName>(&*entry->tls_name)) {
    return "address:" + address->address;
  }
  return "dns:" + std::get<RelayTlsDnsName>(*entry->tls_name).name;
}

class TurnServerEntryTable : public ::testing::TestWithParam<EntryCase> {};

TEST_P(TurnServerEntryTable, TakesTheTlsNameAsAnAddressOrADnsName) {
  const TurnCredentials credentials{"relay.veltrino.test:5349", "1700000000:device", "secret",
                                    std::nullopt, GetParam().tls_server_name};
  const auto entry = turn_server_entry(credentials);
  EXPECT_EQ(shown(entry), GetParam().expected);
  if (entry) {
    EXPECT_EQ(entry->server, "relay.veltrino.test:5349");
    EXPECT_EQ(entry->user_name, "1700000000:device");
    EXPECT_EQ(entry->credential, "secret");
  }
}

// An absent name and an empty one differ: the first gives an entry without a name, the second an
// error whose text starts with a space, where the name would stand.
INSTANTIATE_TEST_SUITE_P(
    Table, TurnServerEntryTable,
    ::testing::Values(
        EntryCase{"udp_has_no_tls_name", std::nullopt, ""},
        EntryCase{"ipv4_address", "198.19.0.10", "address:198.19.0.10"},
        EntryCase{"bracketed_ipv6_address", "[fd19::10]", "address:fd19::10"},
        EntryCase{"dns_name", "relay.veltrino.test", "dns:relay.veltrino.test"},
        EntryCase{"label_with_a_leading_hyphen", "-relay.veltrino.test",
                  "-relay.veltrino.test is not a valid TLS server name"},
        EntryCase{"space_in_the_name", "relay veltrino", "relay veltrino is not a valid TLS server name"},
        EntryCase{"empty_name", "", " is not a valid TLS server name"},
        EntryCase{"unclosed_bracket", "[fd19::10", "[fd19::10 is not a valid TLS server name"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orb::mesh
