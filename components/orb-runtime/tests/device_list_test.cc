// The merged device list: one entry per id, the merge rules for a device in both
// tables, the order of addresses and of entries, and the key-consistency rule.
#include "orb/runtime/device_list.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "test_ids.h"

namespace orb::runtime {
namespace {

using testing::id_of;
using namespace std::chrono_literals;

// make_address throws on malformed text, so a typo in a literal fails the test at once instead of
// comparing against an empty address. The last field starts at 0; the test on flow and scope
// changes its own copies.
SocketAddress at(const char* address, std::uint16_t port) {
  return SocketAddress{boost::asio::ip::make_address(address), port, 0};
}

// Whatever a test does not set keeps its default. That includes last_seen, so two records built
// here are equally old, which the name rule below depends on.
DiscoveredDevice record(proto::Uuid id, std::string name, DeviceSource source) {
  DiscoveredDevice device;
  device.id = id;
  device.display_name = std::move(name);
  device.source = source;
  return device;
}

// The comparison covers the whole record, so a merge that rewrote the source or dropped the
// platform, type or time of a device known from one side would fail here.
TEST(MergeDeviceMaps, ADeviceInOneTableKeepsItsOwnRecord) {
  auto remote = record(id_of(1), "phone", DeviceSource::Remote);
  remote.platform = "android";
  remote.device_type = "phone";
  remote.last_seen = rt::Clock::time_point{} + 5s;
  const auto merged = merge_device_maps({}, {{remote.id, remote}});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0], remote);
}

// The two records disagree on almost every field, so each expectation shows which side supplies
// that field or how the two are combined.
TEST(MergeDeviceMaps, ADeviceInBothTablesIsMergedIntoOneEntry) {
  auto local = record(id_of(1), "laptop", DeviceSource::Local);
  // The same address also leads the remote list, so two entries in the result instead of three
  // prove that duplicates collapse.
  local.addresses = {at("10.0.0.5", 5000)};
  local.quic = true;
  local.platform = "linux";
  local.last_seen = rt::Clock::time_point{} + 10s;
  auto remote = record(id_of(1), "laptop (renamed)", DeviceSource::Remote);
  remote.addresses = {at("10.0.0.5", 5000), at("203.0.113.7", 5000)};
  remote.own_device = true;
  remote.quic = false;
  remote.public_key = {1, 2, 3};
  remote.platform = "windows";
  // One second later than the local record. That is enough to hand over the name, but not the
  // platform or the time, which stay local.
  remote.last_seen = rt::Clock::time_point{} + 11s;

  const auto merged = merge_device_maps({{local.id, local}}, {{remote.id, remote}});
  ASSERT_EQ(merged.size(), 1u);
  const auto& entry = merged[0];
  EXPECT_EQ(entry.source, DeviceSource::Both);
  EXPECT_EQ(entry.addresses,
            (std::vector<SocketAddress>{at("10.0.0.5", 5000), at("203.0.113.7", 5000)}));
  // Only the remote record sets the flag, so one side is enough to mark the device as the user's
  // own.
  EXPECT_TRUE(entry.own_device);
  // The opposite of the own-device flag: local says true and remote says false, and one false is
  // enough to turn it off.
  EXPECT_FALSE(entry.quic);
  EXPECT_EQ(entry.public_key, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(entry.display_name, "laptop (renamed)");  // the remote record was seen later
  EXPECT_EQ(entry.platform, "linux");                 // the rest stays local
  EXPECT_EQ(entry.last_seen, local.last_seen);
}

// Neither record has its last_seen set, so the times tie. The remote name has to be strictly newer
// to win, and a tie keeps the local one.
TEST(MergeDeviceMaps, TheLocalNameStaysWhenTheRemoteRecordIsNotNewer) {
  auto local = record(id_of(1), "local name", DeviceSource::Local);
  auto remote = record(id_of(1), "remote name", DeviceSource::Remote);
  const auto merged = merge_device_maps({{local.id, local}}, {{remote.id, remote}});
  EXPECT_EQ(merged[0].display_name, "local name");
}

// A key announced on the local network is nobody's word; where the signaling server
// names one too, its key is the device's.
TEST(MergeDeviceMaps, TheSignalingServersKeyWinsOverALocalAnnouncement) {
  // An empty vector means that side knows no key. The local key survives only where the remote one
  // is empty, as with {9} and {}; with {9} and {1} the result is {1}, and the two are never
  // joined.
  const struct {
    std::vector<std::uint8_t> local;
    std::vector<std::uint8_t> remote;
    std::vector<std::uint8_t> merged;
  } cases[] = {
      {{}, {1}, {1}},
      {{9}, {}, {9}},
      {{9}, {1}, {1}},
      {{1}, {1}, {1}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    auto local = record(id_of(1), "d", DeviceSource::Local);
    local.public_key = c.local;
    auto remote = record(id_of(1), "d", DeviceSource::Remote);
    remote.public_key = c.remote;
    const auto merged = merge_device_maps({{local.id, local}}, {{remote.id, remote}});
    EXPECT_EQ(merged[0].public_key, c.merged);
  }
}

TEST(MergeDeviceMaps, AddressesComeNonLoopbackFirstAndIpv4BeforeIpv6) {
  auto local = record(id_of(1), "d", DeviceSource::Local);
  local.addresses = {at("::1", 5000), at("127.0.0.1", 5000), at("fe80::1", 5000),
                     at("192.168.1.2", 5000)};
  const auto merged = merge_device_maps({{local.id, local}}, {});
  std::vector<std::string> texts;
  for (const auto& address : merged[0].addresses)
    texts.push_back(socket_address_text(address));
  EXPECT_EQ(texts, (std::vector<std::string>{"192.168.1.2:5000", "[fe80::1]:5000", "127.0.0.1:5000",
                                             "[::1]:5000"}));
}

TEST(MergeDeviceMaps, IpV6AddressesDifferingInFlowOrScopeAreDistinct) {
  auto local = record(id_of(1), "d", DeviceSource::Local);
  local.addresses = {at("fe80::1", 5000)};
  auto remote = record(id_of(1), "d", DeviceSource::Remote);
  // The variants start from the same address and port as the plain one, and each changes a single
  // property, so nothing else can keep them apart.
  auto flowed = at("fe80::1", 5000);
  flowed.flow_info = 7;
  auto scoped = at("fe80::1", 5000);
  // The scope id is part of the address object, not of SocketAddress, so the address is rebuilt
  // from its bytes with scope 3.
  scoped.address = boost::asio::ip::address_v6(scoped.address.to_v6().to_bytes(), 3);
  remote.addresses = {at("fe80::1", 5000), flowed, scoped};
  const auto merged = merge_device_maps({{local.id, local}}, {{remote.id, remote}});
  // One local and three remote addresses make four; the plain fe80::1 appears on both sides and
  // collapses, which leaves three.
  EXPECT_EQ(merged[0].addresses.size(), 3u);
  EXPECT_EQ(socket_address_text(scoped), "[fe80::1%3]:5000");
}

TEST(MergeDeviceMaps, EntriesSortByLowerCasedNameThenId) {
  DeviceTable local;
  // The ids run against the names, so sorting by id alone would fail: the expected order has ids
  // 9, 3, 2, 5, 4, 1. "Beta" and "beta" share the key "beta", and id 2 goes before id 5. "Ärger"
  // comes last because its key starts with a non-ASCII character, which sorts after "z" with no
  // locale rules applied.
  for (const auto& [id, name] :
       std::vector<std::pair<proto::Uuid, std::string>>{{id_of(5), "beta"},
                                                        {id_of(2), "Beta"},
                                                        {id_of(9), "alpha"},
                                                        {id_of(1), "Ärger"},
                                                        {id_of(3), "alphabet"},
                                                        {id_of(4), "Zebra"}}) {
    local[id] = record(id, name, DeviceSource::Local);
  }
  std::vector<std::string> names;
  for (const auto& device : merge_device_maps(local, {}))
    names.push_back(device.display_name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"alpha", "alphabet", "Beta", "beta", "Zebra", "Ärger"}));
}

// Lowering only ASCII letters would leave Ä and the Greek capitals as they are. The ß stays ß
// because this is lower-casing, not case folding. Of the three capital sigmas, only the one that
// ends the word becomes ς.
TEST(DisplayNameSortKey, LowerCasesBeyondAscii) {
  EXPECT_EQ(display_name_sort_key("ÄRGER Straße"), "ärger straße");
  EXPECT_EQ(display_name_sort_key("ΣΊΣΥΦΟΣ"), "σίσυφος");  // final sigma in context
  EXPECT_EQ(display_name_sort_key(""), "");
}

// Both is spelled out as its two parts, local first, and has no name of its own in this list.
TEST(DeviceSourcesList, NamesTheSources) {
  EXPECT_EQ(device_sources_list(DeviceSource::Local), (std::vector<std::string>{"local"}));
  EXPECT_EQ(device_sources_list(DeviceSource::Remote), (std::vector<std::string>{"remote"}));
  EXPECT_EQ(device_sources_list(DeviceSource::Both), (std::vector<std::string>{"local", "remote"}));
}

TEST(PickConsistentBytes, KeepsTheKnownKeyAndRefusesAConflict) {
  using Bytes = std::vector<std::uint8_t>;
  // An absent result means a conflict, while an empty one means there is no key yet and nothing to
  // object to. An absent and an empty known key behave alike. A key that merely extends the known
  // one, {1, 2, 3} against {1, 2}, is a conflict too, so comparing a prefix is not enough.
  const struct {
    std::optional<Bytes> known;
    Bytes announced;
    std::optional<Bytes> expected;
  } cases[] = {
      {std::nullopt, {}, Bytes{}},
      {std::nullopt, {1, 2}, Bytes{1, 2}},
      {Bytes{}, {1, 2}, Bytes{1, 2}},
      {Bytes{1, 2}, {}, Bytes{1, 2}},
      {Bytes{1, 2}, {1, 2}, Bytes{1, 2}},
      {Bytes{1, 2}, {1, 3}, std::nullopt},
      {Bytes{1, 2}, {1, 2, 3}, std::nullopt},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(pick_consistent_bytes(entry.known, entry.announced), entry.expected);
  }
}

TEST(IpcDeviceFromRecord, RendersKeyAddressesAndSource) {
  auto device = record(id_of(1), "d", DeviceSource::Both);
  // These two bytes are chosen for their encoding: the six-bit groups are 62, 63 and 60, which
  // give "+", "/" and "8", then one "=" of padding. The URL-safe alphabet or missing padding would
  // show up here.
  device.public_key = {0xfb, 0xff};
  device.addresses = {at("10.0.0.1", 1), at("2001:db8::2", 2)};
  device.own_device = true;
  const auto rendered = ipc_device_from_record(device);
  EXPECT_EQ(rendered.public_key, "+/8=");
  EXPECT_EQ(rendered.addresses, (std::vector<std::string>{"10.0.0.1:1", "[2001:db8::2]:2"}));
  EXPECT_EQ(rendered.source, "both");
  EXPECT_TRUE(rendered.own_device);
  EXPECT_FALSE(rendered.paired);
  // A device without a key renders as an empty string.
  EXPECT_EQ(ipc_device_from_record(record(id_of(2), "e", DeviceSource::Local)).public_key, "");
}

}  // namespace
}  // namespace orb::runtime
