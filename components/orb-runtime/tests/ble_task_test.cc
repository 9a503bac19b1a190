// The Bluetooth task of a real runtime on a manual clock, with a platform that cannot
// start: how often it tries, what it logs and what wakes it.
#include "orb/runtime/ble_task.h"

#include <gtest/gtest.h>

#include "orb/log/capture_sink.h"
#include "runtime_fixture.h"

namespace orb::runtime {
namespace {

using namespace std::chrono_literals;

class BleTaskTest : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    ble_platform = [attempts = attempts_]() {
      ++*attempts;
      return tl::expected<std::shared_ptr<mesh::ble::BlePlatform>, mesh::DiscoveryError>(
          tl::unexpect, mesh::DiscoveryError::bluetooth("no Bluetooth adapter: switched off"));
    };
  }

  int attempts() const { return *attempts_; }
  std::size_t lines() const { return capture_.find("BLE unavailable; retrying calmly").size(); }

  std::shared_ptr<int> attempts_ = std::make_shared<int>(0);
  log::ScopedCapture capture_;
};

TEST_F(BleTaskTest, FailedStartIsTriedAgainEveryMinuteWithOneLineEach) {
  ASSERT_TRUE(start_runtime());
  settle();
  ASSERT_EQ(attempts(), 1);
  const auto line = capture_.find("BLE unavailable; retrying calmly").at(0);
  EXPECT_EQ(line.level, log::Level::Debug);
  EXPECT_EQ(line.target, "orb_runtime");
  EXPECT_EQ(line.field("error"), "bluetooth error: no Bluetooth adapter: switched off");
  advance(59s);
  EXPECT_EQ(attempts(), 1);
  advance(1s);
  EXPECT_EQ(attempts(), 2);
  EXPECT_EQ(lines(), 2u);
}

TEST_F(BleTaskTest, DiscoverySettingWakesTheRetryAndOffStartsNothing) {
  ASSERT_TRUE(start_runtime());
  settle();
  ASSERT_EQ(attempts(), 1);
  runtime->ble_discovery_enabled.send(false);
  settle();
  // Off: no start however long, only beats.
  advance(150s, 5s);
  EXPECT_EQ(attempts(), 1);
  // On again: a start at once, without the minute's wait.
  runtime->ble_discovery_enabled.send(true);
  settle();
  EXPECT_EQ(attempts(), 2);
  // A visibility change does not end the retry's wait.
  runtime->visible_to_everyone.send(false);
  settle();
  EXPECT_EQ(attempts(), 2);
}

}  // namespace
}  // namespace orb::runtime
