// The lost-device record on a started runtime: which losses are recorded, which a
// burst withdraws, and how long entries live.
#include "orb/runtime/lost_device_record.h"

#include <gtest/gtest.h>

#include "runtime_fixture.h"
#include "test_ids.h"

namespace orb::runtime {
namespace {

using testing::id_of;
using testing::RuntimeFixture;
using namespace std::chrono_literals;

class LostDeviceRecordTest : public RuntimeFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(start_runtime()); }
  void set_connectivity(const char* text) {
    auto status = run(runtime->signaling_status.write());
    *status = text;
  }
  // The runtime's own signaling retry may rewrite the connectivity text whenever the
  // context runs, so each loss lets a due attempt finish and then sets the text it is
  // meant to see.
  void lose(std::uint8_t first, LossOrigin origin = LossOrigin::LocalLoss,
            const char* connectivity = "online") {
    settle();
    set_connectivity(connectivity);
    run_void(note_device_lost(runtime, id_of(first), origin));
  }
  std::optional<std::uint64_t> age(std::uint8_t first) {
    return run(lost_device_age_ms(runtime, id_of(first)));
  }
  // The clock alone, without letting the runtime's tasks run through the minutes.
  void pass(rt::Clock::duration length) { clock->advance(length); }
};

TEST_F(LostDeviceRecordTest, ASingleLocalLossWhileOnlineIsRecorded) {
  lose(1);
  pass(1s);
  EXPECT_EQ(age(1), 1000u);
}

TEST_F(LostDeviceRecordTest, BurstsOfLocalLossesWithdrawWithinTwoMinutes) {
  lose(1);
  pass(119s);
  lose(2);
  EXPECT_EQ(age(1), std::nullopt);
  EXPECT_EQ(age(2), std::nullopt);
  pass(30s);
  lose(3);  // the second instant is still within the window
  EXPECT_EQ(age(3), std::nullopt);
}

TEST_F(LostDeviceRecordTest, ALossAfterTheWindowIsRecordedAndTheFirstStays) {
  lose(1);
  pass(121s);
  lose(2);
  EXPECT_TRUE(age(1));
  EXPECT_TRUE(age(2));
}

TEST_F(LostDeviceRecordTest, OfflineNoticesAreAlwaysRecordedAndNeverWithdrawn) {
  lose(1);
  lose(5, LossOrigin::RemoteOffline);
  lose(2);
  EXPECT_EQ(age(1), std::nullopt);
  EXPECT_EQ(age(5), 0u);
}

TEST_F(LostDeviceRecordTest, OfflineOrUnhealthyLocalLossesCountButAreNotRecorded) {
  lose(1, LossOrigin::LocalLoss, "server_unreachable");
  EXPECT_EQ(age(1), std::nullopt);
  pass(10s);
  lose(2);  // within 120 s of the uncounted-but-counted first one
  EXPECT_EQ(age(2), std::nullopt);
  pass(200s);
  lose(3, LossOrigin::LocalLossDiscoveryUnhealthy);
  EXPECT_EQ(age(3), std::nullopt);
}

TEST_F(LostDeviceRecordTest, ADeviceStillInATableIsIgnoredCompletely) {
  {
    auto remote = run(runtime->remote_devices.write());
    DiscoveredDevice device;
    device.id = id_of(1);
    (*remote)[device.id] = device;
  }
  lose(1);
  lose(2);  // not a burst: the first loss was never counted
  EXPECT_EQ(age(1), std::nullopt);
  EXPECT_TRUE(age(2));
}

TEST_F(LostDeviceRecordTest, EntriesLiveSixHundredSecondsAndGoWhenFound) {
  lose(1);
  pass(600s);
  EXPECT_EQ(age(1), 600000u);
  pass(1s);
  EXPECT_EQ(age(1), std::nullopt);

  pass(200s);
  lose(2);
  run_void(forget_lost_device(runtime, id_of(2)));
  EXPECT_EQ(age(2), std::nullopt);
}

}  // namespace
}  // namespace orb::runtime
