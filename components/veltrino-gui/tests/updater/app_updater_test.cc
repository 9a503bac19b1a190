/*
 * Checks the switch that turns the updater on or off and the record that the registry keeps for
 * it. A test registers the record with stub hooks, fetches it with find(), fills its locked
 * `ready` slot by hand and reads the version back through updater_command_state. That call gives
 * nullopt alike for no record, an empty slot and a poisoned lock.
 */
#include "orb/gui/updater/app_updater.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orb::gui::updater {
namespace {

UpdaterHooks idle_hooks() {
  return {[] { return false; }, [] { return tl::expected<void, std::string>(); },
          [](std::string_view version) { return "label " + std::string(version); }};
}

TEST(UpdaterGate, OnlyTheExactWordsChangeTheDefault) {
  struct Case {
    std::optional<std::string_view> value;
    bool fallback;
    bool expected;
  };
  // Near misses of "on" run with the default off and those of "off" with the default on, so
  // trimming or ignoring case would flip the result and fail the case.
  const std::vector<Case> cases = {
      {std::nullopt, true, true}, {std::nullopt, false, false}, {"off", true, false}, {"on", false, true},
      {"On", false, false},       {"ON", false, false},         {" on", false, false}, {"on ", false, false},
      {"", false, false},         {"1", false, false},          {"true", false, false}, {"OFF", true, true},
      {"off ", true, true},       {"\xff", true, true},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(std::string(each.value.value_or("(unset)")) + (each.fallback ? " / default on" : " / default off"));
    EXPECT_EQ(updater_enabled(each.fallback, each.value), each.expected);
  }
}

// The bytes are a placeholder: the state tests read back only the version.
ReadyUpdate ready_of(std::string version) {
  UpdateRelease release;
  release.version = std::move(version);
  return {release, std::make_shared<const std::string>("bytes")};
}

TEST(UpdaterState, UpdateStatusFollowsTheReadySlot) {
  UpdaterRegistry registry;
  EXPECT_EQ(updater_command_state(registry), std::nullopt) << "no record";
  register_app_updater(registry, idle_hooks());
  const auto updater = registry.find();
  EXPECT_EQ(updater_command_state(registry), std::nullopt) << "nothing ready";
  **updater->ready.lock() = ready_of("0.1.6");
  // The lock taken to fill the slot was a temporary, released at the end of that statement, so
  // this call can take it again.
  EXPECT_EQ(updater_command_state(registry), "0.1.6");
  **updater->ready.lock() = ready_of("0.1.7");
  EXPECT_EQ(updater_command_state(registry), "0.1.7");
}

// A failure that unwinds while the lock is held marks it for the rest of the run.
TEST(UpdaterState, AThrowUnderTheLockPoisonsItForGood) {
  UpdaterRegistry registry;
  register_app_updater(registry, idle_hooks());
  const auto updater = registry.find();
  **updater->ready.lock() = ready_of("0.1.6");
  // `held` is destroyed while the exception unwinds, and that is what poisons the lock; a normal
  // release, as in the assignment above, does not.
  EXPECT_THROW(
      {
        auto held = updater->ready.lock();
        throw std::runtime_error("inside");
      },
      std::runtime_error);
  EXPECT_TRUE(updater->ready.poisoned());
  EXPECT_FALSE(updater->ready.lock());
  // 0.1.6 was stored before the throw, yet it is no longer reported, since the slot can't be
  // locked any more.
  EXPECT_EQ(updater_command_state(registry), std::nullopt);
  // The other slot has a lock of its own.
  EXPECT_TRUE(updater->tray.lock());
}

TEST(UpdaterState, ASecondRegistrationLeavesTheFirstRecord) {
  UpdaterRegistry registry;
  register_app_updater(registry, idle_hooks());
  const auto first = registry.find();
  UpdaterHooks busy = idle_hooks();
  busy.busy_check = [] { return true; };
  register_app_updater(registry, busy);
  // The same pointer shows that the record was not replaced, and the hook still answering false
  // that it was not overwritten in place.
  EXPECT_EQ(registry.find(), first);
  EXPECT_FALSE(registry.find()->hooks.busy_check());
}

}  // namespace
}  // namespace orb::gui::updater
