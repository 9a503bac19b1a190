// A peer's resolved instance as a device record, and the browse loop and stale reaper
// keeping the mDNS table over a stand-in responder.
#include <fmt/format.h>

#include <variant>

#include "discovery_fixture.h"
#include "orb/mesh/discovery/discovery_service.h"

namespace orb::mesh::testing {
namespace {

namespace ip = boost::asio::ip;

// Tests mdns_parse_resolved directly on built services, then a running DiscoveryService fed
// through the fixture's responder. In the second half a pushed browse event should change the mDNS
// table and send a DiscoveryEvent to the test's receiver, so the tests read both. Time moves
// through advance, which lets the reaper's limit be hit exactly. The helpers start from one
// complete peer and alter one thing, and a peer's id stands both in its TXT data and in its
// instance name, so a test that wants another valid peer has to change both.
constexpr const char* kPeerId = "0b7e9d1c-5a3f-4e2b-9c8d-7f6e5d4c3b2a";
constexpr const char* kPeerKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";  // bytes 1..32

mdns::ResolvedService peer_service(std::map<std::string, std::string> txt,
                                   std::vector<const char*> addresses = {"198.18.0.12"}) {
  mdns::ResolvedService service;
  service.service_type = "_veltrino._tcp.local.";
  // Fixed to kPeerId whatever txt holds, so changing the id in txt alone makes the two disagree,
  // which parsing refuses.
  service.fullname = std::string(kPeerId) + "._veltrino._tcp.local.";
  service.host_name = std::string(kPeerId) + ".local.";
  service.port = 40000;
  service.txt = std::move(txt);
  // make_address throws on malformed text, so a typing slip in a test address ends the test with
  // an exception.
  for (const auto* address : addresses) service.addresses.push_back(ip::make_address(address));
  return service;
}

// Has neither quic nor dt, so the tests that need them add them.
std::map<std::string, std::string> full_txt() {
  return {{"id", kPeerId}, {"name", "Desk"}, {"pk", kPeerKey}, {"port", "40000"},
          {"platform", "linux"}};
}

std::map<std::string, std::string> txt_with(std::string key, std::optional<std::string> value) {
  auto txt = full_txt();
  // No value removes the record, while an empty string keeps it with an empty value; the two are
  // separate cases for the parser.
  if (value) {
    txt[key] = *value;
  } else {
    txt.erase(key);
  }
  return txt;
}

TEST(MdnsParseResolved, FailuresNameWhatIsMissingOrMalformed) {
  // A null text marks a case that must parse: the three-byte key AQID is accepted, since the key's
  // length is not checked here.
  struct Case {
    std::map<std::string, std::string> txt;
    const char* text;
  };
  // Symbol positions count from 0, so the `$` of AQ$D is at 2. In AR== the R stands for 17, binary
  // 010001; its first two bits complete the single byte and the remaining 0001 must be zero, hence
  // the trailing bits error.
  for (const auto& entry : {
           Case{txt_with("id", std::nullopt), "failed to parse peer data: missing 'id' TXT record"},
           Case{txt_with("id", "11111111-2222-3333-4444-555555555555"),
                "failed to parse peer data: 'id' differs from the instance name"},
           Case{txt_with("id", "not-a-uuid"),
                "failed to parse peer data: invalid UUID in 'id': invalid character: found `n` at "
                "0"},
           Case{txt_with("name", std::nullopt),
                "failed to parse peer data: missing 'name' TXT record"},
           Case{txt_with("pk", std::nullopt), "failed to parse peer data: missing 'pk' TXT record"},
           Case{txt_with("pk", "AQID"), nullptr},
           Case{txt_with("pk", "AQI"),
                "failed to parse peer data: invalid base64 in 'pk': invalid length 3"},
           Case{txt_with("pk", "AQ$D"),
                "failed to parse peer data: invalid base64 in 'pk': invalid symbol `$` at 2"},
           Case{txt_with("pk", "AR=="),
                "failed to parse peer data: invalid base64 in 'pk': non-zero trailing bits"},
           Case{txt_with("pk", "A==="),
                "failed to parse peer data: invalid base64 in 'pk': invalid padding"},
       }) {
    auto parsed = mdns_parse_resolved(peer_service(entry.txt), {});
    if (entry.text == nullptr) {
      EXPECT_TRUE(parsed) << parsed.error().display();
    } else {
      ASSERT_FALSE(parsed) << entry.text;
      EXPECT_EQ(parsed.error().display(), entry.text);
    }
  }
}

TEST(MdnsParseResolved, ReadsTheRecordAndKeepsAKeyOfAnyLength) {
  const rt::Clock::time_point now{std::chrono::seconds(77)};
  auto parsed = mdns_parse_resolved(peer_service(txt_with("dt", "laptop")), now);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(proto::uuid_to_string(parsed->id), kPeerId);
  EXPECT_EQ(parsed->display_name, "Desk");
  ASSERT_EQ(parsed->public_key.size(), 32u);
  EXPECT_EQ(parsed->public_key[0], 1);
  EXPECT_EQ(parsed->platform, "linux");
  EXPECT_EQ(parsed->device_type, "laptop");
  // last_seen is the time passed in, not a clock reading, and the reaper's ages depend on it.
  EXPECT_EQ(parsed->last_seen, now);
  EXPECT_FALSE(parsed->quic);
  EXPECT_FALSE(parsed->own_device);
  EXPECT_EQ(parsed->source, DeviceSource::Local);

  auto short_key = mdns_parse_resolved(peer_service(txt_with("pk", "AQID")), now);
  ASSERT_TRUE(short_key);
  // The short key is kept as it is, unlike in a Bluetooth LE record, where a key that is not 32
  // bytes is dropped.
  EXPECT_EQ(short_key->public_key, (std::vector<std::uint8_t>{1, 2, 3}));
  // Braces and capitals still match the lower-case instance name, so ids are compared after
  // parsing, not as text.
  auto braced = mdns_parse_resolved(
      peer_service(txt_with("id", "{0B7E9D1C-5A3F-4E2B-9C8D-7F6E5D4C3B2A}")), now);
  ASSERT_TRUE(braced);
  EXPECT_EQ(proto::uuid_to_string(braced->id), kPeerId);
}

TEST(MdnsParseResolved, QuicOnlyForExactlyOne) {
  struct Case {
    std::optional<std::string> value;
    bool quic;
  };
  // The value is compared as text: 01 and true do not count, and an absent record means false, not
  // an error.
  for (const auto& entry : {Case{"1", true}, Case{"true", false}, Case{"01", false},
                            Case{"", false}, Case{std::nullopt, false}}) {
    auto parsed = mdns_parse_resolved(peer_service(txt_with("quic", entry.value)), {});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->quic, entry.quic) << entry.value.value_or("(absent)");
  }
}

TEST(MdnsParseResolved, KeepsOnlyDialableAddressesIpv4First) {
  struct Case {
    std::vector<const char*> announced;
    std::vector<const char*> kept;
  };
  for (const auto& entry : {
           Case{{"fe80::1", "2001:db8::1", "192.168.1.5"},
                {"192.168.1.5:40000", "[2001:db8::1]:40000"}},
           Case{{"127.0.0.1", "169.254.3.4", "fe80::9", "::1"}, {}},
           Case{{"0.0.0.0", "::", "224.0.0.251", "ff02::fb", "::ffff:127.0.0.1", "198.18.0.12"},
                {"198.18.0.12:40000"}},
           Case{{"fd00::12", "198.18.0.12", "198.18.0.12", "10.0.0.2"},
                {"198.18.0.12:40000", "10.0.0.2:40000", "[fd00::12]:40000"}},
       }) {
    auto parsed = mdns_parse_resolved(peer_service(full_txt(), entry.announced), {});
    ASSERT_TRUE(parsed);
    std::vector<std::string> texts;
    for (const auto& address : parsed->addresses) texts.push_back(socket_address_text(address));
    EXPECT_EQ(texts, std::vector<std::string>(entry.kept.begin(), entry.kept.end()));
  }
}

// Starts a service as Kitchen and subscribes before any browse event is pushed, so the receiver
// sees everything the test causes.
class MdnsBrowseTest : public DiscoveryFixture {
 protected:
  void SetUp() override {
    service = start(test_identity(3, "Kitchen"));
    ASSERT_TRUE(service);
    receiver.emplace(service->subscribe());
  }
  void TearDown() override {
    // The pointer is null when the start failed or when the test released the service itself.
    // Stopping comes before the base class takes down its own parts.
    if (service) discovery_service_stop(*service);
    DiscoveryFixture::TearDown();
  }

  void resolve(std::map<std::string, std::string> txt = full_txt()) {
    responder->push(mdns::browse_event::ServiceResolved{peer_service(std::move(txt))});
  }
  void remove(std::string fullname) {
    responder->push(mdns::browse_event::ServiceRemoved{"_veltrino._tcp.local.", std::move(fullname)});
  }
  // Takes the waiting events off the receiver, so a later call returns only what came since.
  std::vector<DiscoveryEvent> events() { return drain(*receiver); }
  std::size_t table_size() {
    // try_read does not wait for the table; when it yields nothing the size reads as 0, just as
    // for an empty table.
    auto table = service->mdns_devices()->try_read();
    return table ? (*table)->size() : 0;
  }

  std::shared_ptr<DiscoveryService> service;
  // Optional because it can be made only from a service that has started.
  std::optional<rt::BroadcastReceiver<DiscoveryEvent>> receiver;
};

TEST_F(MdnsBrowseTest, FirstResolutionIsFoundEveryLaterOneUpdated) {
  resolve();
  settle();
  resolve();
  const auto seen = events();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<discovery_event::DeviceFound>(seen[0]));
  ASSERT_TRUE(std::holds_alternative<discovery_event::DeviceUpdated>(seen[1]));
  EXPECT_EQ(std::get<discovery_event::DeviceFound>(seen[0]).device.display_name, "Desk");
  EXPECT_EQ(table_size(), 1u);
}

TEST_F(MdnsBrowseTest, OwnAnnouncementsAndUnparsableOnesNeverEnterTheTable) {
  // Has to use the same arguments as SetUp, since the test depends on getting the running
  // service's own id.
  const auto own_id = proto::uuid_to_string(test_identity(3, "Kitchen").id);
  auto own = peer_service(full_txt());
  // The id and the instance name change together; otherwise the record would be refused for the
  // mismatch and the check for our own id would not be reached.
  own.txt["id"] = own_id;
  own.fullname = own_id + "._veltrino._tcp.local.";
  responder->push(mdns::browse_event::ServiceResolved{own});
  resolve(txt_with("pk", std::nullopt));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(table_size(), 0u);
}

TEST_F(MdnsBrowseTest, RemovalOfAKnownInstanceIsALossAndOfAnUnknownOneNothing) {
  resolve();
  settle();
  remove("11111111-2222-3333-4444-555555555555._veltrino._tcp.local.");
  remove("not a uuid._veltrino._tcp.local.");
  remove(std::string(kPeerId) + "._veltrino._tcp.local.");
  // The same removal again: the peer has already left the table, so no second loss may follow.
  // With the DeviceFound from resolve, that leaves two events from four removals.
  remove(std::string(kPeerId) + "._veltrino._tcp.local.");
  const auto seen = events();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<discovery_event::DeviceLost>(seen[1]));
  EXPECT_EQ(proto::uuid_to_string(std::get<discovery_event::DeviceLost>(seen[1]).device_id), kPeerId);
  EXPECT_EQ(table_size(), 0u);
}

TEST_F(MdnsBrowseTest, ASenderGetsNoMoreThanItsShareOfDevices) {
  // Resolutions of distinct devices as `sender` announces them.
  auto resolve_many = [&](int count, const char* sender, int first_number) {
    for (int number = first_number; number < first_number + count; ++number) {
      // Twelve hex digits fill the last group of the UUID, so number 1000 gives 0000000003e8 and
      // different numbers give different devices.
      const auto id = fmt::format("0b7e9d1c-5a3f-4e2b-9c8d-{:012x}", number);
      auto service = peer_service(txt_with("id", id));
      service.fullname = id + "._veltrino._tcp.local.";
      // The share is counted by this sender. The announced address cannot serve, because every
      // device here announces the default 198.18.0.12.
      service.source = ip::make_address(sender);
      responder->push(mdns::browse_event::ServiceResolved{std::move(service)});
    }
    settle();
  };
  struct Case {
    const char* sender;
    int count;
    std::size_t table_after;
  };
  int next_number = 0;
  for (const auto& entry : {
           // 1000 has to stay above kMdnsDevicesPerSource, or the cap is not reached. One more
           // from the same sender is then refused, while the first from another sender gets in, so
           // a flooding host does not shut others out.
           Case{"198.18.0.66", 1000, kMdnsDevicesPerSource},
           Case{"198.18.0.66", 1, kMdnsDevicesPerSource},
           Case{"198.18.0.11", 1, kMdnsDevicesPerSource + 1},
       }) {
    resolve_many(entry.count, entry.sender, next_number);
    // Keeps numbers unique across the cases (0 to 999, then 1000, then 1001), so a repeat is not
    // mistaken for an update.
    next_number += entry.count;
    EXPECT_EQ(table_size(), entry.table_after) << entry.sender << " " << entry.count;
  }
  // A device already in the table is updated whatever the count.
  resolve_many(1, "198.18.0.66", 0);
  EXPECT_EQ(table_size(), kMdnsDevicesPerSource + 1);
}

TEST_F(MdnsBrowseTest, StaleReaperDropsARecordOnlyWhenOlderThanTheStaleAge) {
  resolve();
  // Clears the DeviceFound, so the later checks see only what the reaper sends.
  events();
  // Reaper passes come every 5 s; the record was built at t=0.
  for (int pass = 0; pass < 36; ++pass) advance(5s);  // t = 180 s: exactly at the limit
  EXPECT_EQ(table_size(), 1u);
  EXPECT_TRUE(events().empty());
  // At 185 s the record is older than 180 s, so this pass drops it and reports one loss.
  advance(5s);
  EXPECT_EQ(table_size(), 0u);
  const auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<discovery_event::DeviceLost>(seen[0]));
}

TEST_F(MdnsBrowseTest, AFreshResolutionKeepsAPeerPastTheStaleAge) {
  resolve();
  for (int minute = 0; minute < 10; ++minute) {
    // Twelve passes of 5 s make one minute, so the record is at most 60 s old when it is
    // refreshed, though 600 s pass in all.
    for (int pass = 0; pass < 12; ++pass) advance(5s);
    resolve();
  }
  EXPECT_EQ(table_size(), 1u);
  // The table size alone would not show a peer that was dropped and then found again; the absence
  // of a DeviceLost does.
  for (const auto& event : events()) {
    EXPECT_FALSE(std::holds_alternative<discovery_event::DeviceLost>(event));
  }
}

TEST_F(MdnsBrowseTest, StopEndsBothTasksEvenWithAnEmptyTable) {
  ASSERT_TRUE(discovery_service_stop(*service));
  settle();
  // Both tasks have let go of their copies of the event sender; only the service's own
  // remains, so the only receiver alive is the test's.
  resolve();
  // Well past the stale age, so a reaper or browse loop still running would have had time to act
  // on the resolution just pushed.
  advance(10min);
  EXPECT_TRUE(events().empty());
  // Leaves a null pointer, so TearDown does not stop the service a second time.
  service.reset();
}

}  // namespace
}  // namespace orb::mesh::testing
