// Advertisers heard, read and forgotten, on instants the test chooses: what is listed,
// refreshed and lost, and which lines are logged on the way.
#include "discovery/ble/advertiser_table.h"

#include <gtest/gtest.h>

#include "orb/log/capture_sink.h"
#include "orb/mesh/discovery/ble/identity_payload.h"
#include "orb/proto/base64.h"

namespace orb::mesh::ble {
namespace {

using std::chrono::seconds;

// The instants are fixed offsets from this one, so no real time passes. It differs from Instant{},
// so a time left at that value can't pass for one that was set.
const Instant kStart = Instant{} + std::chrono::hours(1);
// In the log this address reads 11:22:33:44:55:66, the text expected below.
constexpr BleAddress kFirst = 0x112233445566;
constexpr BleAddress kSecond = 0x112233445577;
constexpr auto kPeerTimeout = seconds(30);

// Equal numbers give equal ids, which is how one device behind two addresses is made.
proto::Uuid device(std::uint8_t n) {
  proto::Uuid id;
  id.bytes[0] = 0x40;
  id.bytes[15] = n;
  return id;
}

// Written by the same function that makes real payloads, so the table's parser is tested against
// its actual counterpart. The key is 32 bytes of n, which the tests can rebuild for comparison.
resolve_read::Bytes record(std::uint8_t n, bool quic = true) {
  const std::vector<std::uint8_t> key(32, n);
  return {identity_payload_write(device(n), "Device " + std::to_string(n),
                                 proto::base64_standard(key), quic)};
}

// A read that succeeded at the Bluetooth level but holds whatever text the test wants.
resolve_read::Bytes bytes_of(std::string_view text) { return {{text.begin(), text.end()}}; }

class AdvertiserTableTest : public ::testing::Test {
 protected:
  // One advertisement that starts a resolve, ended by `read` at the same instant.
  std::optional<discovery_event::DeviceFound> heard_and_read(BleAddress address, ResolveRead read,
                                                             Instant now) {
    // An EXPECT, since an ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(table_.advertisement(address, now).start_resolve);
    return table_.resolve_finished(address, std::move(read), now);
  }

  // Declared before the table, so it is already capturing when the table is built and still there
  // when the table goes.
  log::ScopedCapture capture_;
  AdvertiserTable table_{kPeerTimeout};
};

TEST_F(AdvertiserTableTest, ResolvedAdvertiserIsListedOnceThenSeen) {
  const auto found = heard_and_read(kFirst, record(1, true), kStart);
  ASSERT_TRUE(found);
  DiscoveredDevice expected;
  expected.id = device(1);
  expected.display_name = "Device 1";
  expected.public_key = std::vector<std::uint8_t>(32, 1);
  expected.last_seen = kStart;
  expected.quic = true;
  expected.source = DeviceSource::Local;
  EXPECT_EQ(found->device, expected);
  // Once the address is tied to an id, hearing it again asks for no further read and just reports
  // the device as seen.
  for (int i = 1; i <= 3; ++i) {
    const auto heard = table_.advertisement(kFirst, kStart + seconds(i));
    EXPECT_FALSE(heard.start_resolve);
    EXPECT_EQ(heard.seen, discovery_event::DeviceSeen{device(1)});
  }
}

TEST_F(AdvertiserTableTest, FailedReadsArePausedAndLoggedByKind) {
  const struct {
    const char* name;
    ResolveRead read;
    const char* line;  // nullptr: nothing logged
    // Compared only in rows that have a line.
    log::Level level;
    const char* field;
    const char* value;
  } cases[] = {
      {"open failed", resolve_read::OpenFailed{"no such device"}, "Linux BLE resolve failed",
       log::Level::Debug, "error", "no such device"},
      {"timed out", resolve_read::TimedOut{}, "Linux BLE resolve timed out", log::Level::Debug,
       "addr", "11:22:33:44:55:66"},
      {"read failed", resolve_read::Failed{"att error"}, "Linux BLE resolve failed",
       log::Level::Debug, "error", "att error"},
      {"no characteristic", resolve_read::Nothing{}, nullptr, log::Level::Debug, nullptr, nullptr},
      {"bad id", bytes_of(R"({"id":"x","name":"n"})"),
       "Linux BLE: bad identity payload", log::Level::Warn, "error",
       "failed to parse peer data: invalid BLE identity id: invalid character: found `x` at 0"},
  };
  for (const auto& c : cases) {
    // A new table for each row: the pause that one failure sets on kFirst would otherwise stop the
    // next row's resolve from starting.
    AdvertiserTable table(kPeerTimeout);
    capture_.clear();
    ASSERT_TRUE(table.advertisement(kFirst, kStart).start_resolve);
    EXPECT_FALSE(table.resolve_finished(kFirst, c.read, kStart)) << c.name;
    if (c.line == nullptr) {
      EXPECT_TRUE(capture_.events().empty()) << c.name;
    } else {
      const auto lines = capture_.find(c.line);
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0].level, c.level) << c.name;
      EXPECT_EQ(lines[0].target, "orb_mesh::discovery::ble::backend_linux");
      EXPECT_EQ(lines[0].field(c.field), c.value) << c.name;
    }
    // The pause is 120 s from the end of the read: at 119 s the advertiser is still ignored, at
    // 120 s it is read again. It is the same for every row, including the one that logs nothing
    // and the one whose bytes arrived but did not parse.
    EXPECT_FALSE(table.advertisement(kFirst, kStart + seconds(119)).start_resolve) << c.name;
    EXPECT_TRUE(table.advertisement(kFirst, kStart + seconds(120)).start_resolve) << c.name;
  }
}

TEST_F(AdvertiserTableTest, HungReadIsWedgedOnceAndALateSuccessIsStillFound) {
  ASSERT_TRUE(table_.advertisement(kFirst, kStart).start_resolve);
  // Eleven sweeps, from 0 to 30 s, while the read stays unanswered. The line has to appear once
  // over the whole run, not once per sweep.
  for (int tick = 0; tick <= 10; ++tick) table_.sweep(kStart + seconds(3 * tick));
  const auto wedged = capture_.find("Linux BLE resolve wedged past its timeout");
  ASSERT_EQ(wedged.size(), 1u);
  EXPECT_EQ(wedged[0].field("addr"), "11:22:33:44:55:66");
  // Reporting the read as wedged doesn't drop it: a result arriving at 31 s still lists the
  // device.
  EXPECT_TRUE(table_.resolve_finished(kFirst, record(1), kStart + seconds(31)));
}

TEST_F(AdvertiserTableTest, TwoAddressesWithOneIdAreListedOnce) {
  EXPECT_TRUE(heard_and_read(kFirst, record(1), kStart));
  // The second address is read and yields an id already listed, so nothing is found anew. It is
  // still tied to that id, and its next advertisement counts as the device being seen.
  EXPECT_FALSE(heard_and_read(kSecond, record(1), kStart + seconds(1)));
  EXPECT_EQ(table_.advertisement(kSecond, kStart + seconds(2)).seen,
            discovery_event::DeviceSeen{device(1)});
}

TEST_F(AdvertiserTableTest, SilentDeviceIsLostOnceAndFoundWhenBack) {
  ASSERT_TRUE(heard_and_read(kFirst, record(1), kStart));
  std::vector<discovery_event::DeviceLost> lost;
  // Sweeps up to 60 s after the last sign of the device, twice the peer timeout, so a second loss
  // would have time to show.
  for (int tick = 0; tick <= 20; ++tick) {
    for (auto& event : table_.sweep(kStart + seconds(3 * tick))) lost.push_back(event);
  }
  EXPECT_EQ(lost, std::vector<discovery_event::DeviceLost>{{device(1)}});
  // The loss also clears what was known of the address: the helper expects a new read to start,
  // and its result is a find again.
  EXPECT_TRUE(heard_and_read(kFirst, record(1), kStart + seconds(61)));
}

TEST_F(AdvertiserTableTest, HeardDeviceIsKeptPastManyPeerTimeouts) {
  ASSERT_TRUE(heard_and_read(kFirst, record(1), kStart));
  // 40 ticks of 3 s make 120 s, four peer timeouts. The advertisement comes before the sweep of
  // the same instant, so the silence the sweep sees stays short.
  for (int tick = 1; tick <= 40; ++tick) {
    const auto now = kStart + seconds(3 * tick);
    EXPECT_TRUE(table_.advertisement(kFirst, now).seen);
    EXPECT_TRUE(table_.sweep(now).empty()) << tick;
  }
}

TEST_F(AdvertiserTableTest, NinthAddressInFlightStartsNothingUntilASlotFrees) {
  // Fills the slots with addresses that differ from kFirst.
  for (BleAddress a = 1; a <= kMaxResolvesInFlight; ++a) {
    EXPECT_TRUE(table_.advertisement(a, kStart).start_resolve);
  }
  EXPECT_FALSE(table_.advertisement(kFirst, kStart).start_resolve);
  // A read that found nothing frees its slot like any other. Being turned away for want of a slot
  // is no failed read, so kFirst starts at 2 s without the 120 s pause.
  table_.resolve_finished(1, resolve_read::Nothing{}, kStart + seconds(1));
  EXPECT_TRUE(table_.advertisement(kFirst, kStart + seconds(2)).start_resolve);
}

}  // namespace
}  // namespace orb::mesh::ble
