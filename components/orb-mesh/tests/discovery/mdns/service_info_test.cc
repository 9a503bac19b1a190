// Checking a service description before it is registered, and the test overrides of
// the responder's timings.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "orb/mesh/discovery/mdns/responder.h"
#include "orb/mesh/discovery/mdns/service_info.h"

namespace orb::mesh::mdns {
namespace {

// Rows are either a description that must build or one with a single fault, compared by the full
// error text, so rewording an error means editing its row. The limits are pinned from both sides.
// An instance of 63 bytes builds and one of 64 does not. Key "k", "=" and 253 value bytes make 255
// and build, while 254 make 256. In the long-type row the instance and the type each fit alone,
// but 63 bytes, a dot and the 195-byte type exceed 255 together.
TEST(ServiceInfoBuild, RefusesWhatCannotBeAnnounced) {
  using Txt = std::vector<std::pair<std::string, std::string>>;
  const struct {
    std::string type;
    std::string instance;
    std::string host;
    Txt txt;
    // Either the word "built" for success or the exact error text.
    std::string expected;
  } cases[] = {
      {"_veltrino._tcp.local.", "dev", "dev.local.", {{"id", "1"}, {"flag", ""}}, "built"},
      {"_veltrino._tcp.local", "dev", "dev.LOCAL", {}, "built"},
      {"_veltrino._tcp.example.",
       "dev",
       "dev.local.",
       {},
       "service type is not a name under local.: \"_veltrino._tcp.example.\""},
      {"local.", "dev", "dev.local.", {}, "service type is not a name under local.: \"local.\""},
      {"_a.._tcp.local.",
       "dev",
       "dev.local.",
       {},
       "service type is not a name under local.: \"_a.._tcp.local.\""},
      {"_veltrino._tcp.local.", "", "dev.local.", {}, "instance name is empty"},
      {"_veltrino._tcp.local.",
       std::string(64, 'i'),
       "dev.local.",
       {},
       "instance name longer than 63 bytes: \"" + std::string(64, 'i') + "\""},
      {"_veltrino._tcp.local.", std::string(63, 'i'), "dev.local.", {}, "built"},
      {std::string(63, 't') + "." + std::string(63, 't') + "." + std::string(60, 't') + ".local.",
       std::string(63, 'i'),
       "dev.local.",
       {},
       "instance and service type make a name longer than 255 bytes: \"" + std::string(63, 'i') +
           "." + std::string(63, 't') + "." + std::string(63, 't') + "." + std::string(60, 't') +
           ".local.\""},
      {"_veltrino._tcp.local.",
       "dev",
       "dev.other.",
       {},
       "host name is not a name under local.: \"dev.other.\""},
      {"_veltrino._tcp.local.",
       "dev",
       std::string(64, 'h') + ".local.",
       {},
       "host name is not a name under local.: \"" + std::string(64, 'h') + ".local.\""},
      {"_veltrino._tcp.local.", "dev", "dev.local.", {{"", "x"}}, "TXT key is empty"},
      {"_veltrino._tcp.local.",
       "dev",
       "dev.local.",
       {{"a=b", "x"}},
       "TXT key contains \"=\": \"a=b\""},
      {"_veltrino._tcp.local.", "dev", "dev.local.", {{"k", std::string(253, 'v')}}, "built"},
      {"_veltrino._tcp.local.",
       "dev",
       "dev.local.",
       {{"k", std::string(254, 'v')}},
       "TXT entry longer than 255 bytes: \"k\""},
  };
  for (const auto& test_case : cases) {
    // Addresses, the automatic flag and the port are the same for every row, so the outcome
    // depends on type, instance, host and TXT alone.
    auto built = service_info_build(test_case.type, test_case.instance, test_case.host, {}, true, 1,
                                    test_case.txt);
    // Folding success and failure into one string means that a row refused by mistake prints its
    // error in the failure output.
    EXPECT_EQ(built ? std::string("built") : built.error(), test_case.expected)
        << test_case.type << " " << test_case.instance << " " << test_case.host;
  }
}

// Type and host are passed without their final dot here, and the built record must carry it.
TEST(ServiceInfoBuild, NamesEndWithADotAndTheFullNameEscapesTheInstance) {
  auto info =
      service_info_build("_veltrino._tcp.local", "Zoë's laptop.2", "dev.local",
                         {boost::asio::ip::make_address("198.18.0.1")}, false, 7, {{"id", "x"}});
  // Asserted, because the lines below dereference the result.
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->service_type, "_veltrino._tcp.local.");
  EXPECT_EQ(info->host_name, "dev.local.");
  // The stored instance stays as given; the escaping shows up in fullname().
  EXPECT_EQ(info->instance_name, "Zoë's laptop.2");
  // The instance is one DNS label, so its own dot gets a backslash to keep it apart from the
  // separators. The space, the apostrophe and the non-ASCII letter pass through unchanged.
  EXPECT_EQ(info->fullname(), "Zoë's laptop\\.2._veltrino._tcp.local.");
  EXPECT_FALSE(info->auto_addresses);
  EXPECT_EQ(info->port, 7);

  // Hyphens and digits need no escape, so this full name is plain concatenation.
  auto plain = service_info_build("_veltrino._tcp.local.", "0b5e2c1a-0000-4000-8000-000000000001",
                                  "0b5e2c1a-0000-4000-8000-000000000001.local.", {}, true, 1, {});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->fullname(), "0b5e2c1a-0000-4000-8000-000000000001._veltrino._tcp.local.");
}

// A positive whole number replaces both TTLs. Zero, empty text, a trailing unit, a minus sign and
// a number too big for 32 bits leave the defaults of 120 and 4500.
TEST(ResponderOptionsFrom, TtlOverrideSetsBothTtls) {
  const struct {
    const char* value;
    std::uint32_t host;
    std::uint32_t ptr;
  } cases[] = {
      {nullptr, 120, 4500}, {"3", 3, 3},       {"1", 1, 1},       {"0", 120, 4500},
      {"", 120, 4500},      {"5s", 120, 4500}, {"-4", 120, 4500}, {"99999999999", 120, 4500},
  };
  for (const auto& test_case : cases) {
    // A null pointer must become nullopt first, since a string_view cannot be built from null. The
    // "" row is a different case: set, but empty.
    const auto options = responder_options_from(
        test_case.value ? std::optional<std::string_view>(test_case.value) : std::nullopt);
    EXPECT_EQ(options.host_record_ttl_s, test_case.host)
        << (test_case.value ? test_case.value : "unset");
    EXPECT_EQ(options.ptr_record_ttl_s, test_case.ptr)
        << (test_case.value ? test_case.value : "unset");
    // The override leaves the port alone.
    EXPECT_EQ(options.port, 5353);
  }
}

}  // namespace
}  // namespace orb::mesh::mdns
