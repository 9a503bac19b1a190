// Visibility on a started runtime: the three modes, the temporary "everyone" that
// returns to the previous mode after 600 s of the runtime's clock, and how every change
// is published (the watch values, the saved setting, mDNS advertising, and the
// reconnect's connectivity events while no signaling client is connected).
#include "orb/runtime/visibility.h"

#include <gtest/gtest.h>

#include "orb/log/capture_sink.h"
#include "orb/runtime/snapshot.h"
#include "runtime_fixture.h"

namespace orb::runtime {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeFixture;

// Each test starts from a running runtime with its events already subscribed, changes the mode or
// the temporary setting through the helpers, and compares the watch values, the stored setting and
// the drained events. Time moves only when a test calls advance, so deadlines can be checked to
// the second. A test that expects a period to switch the mode back must install the revert action
// before that period ends.
class VisibilityTest : public RuntimeFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_runtime());
    // A failed start leaves SetUp before this line; gtest then skips the test body, so
    // connectivity_events never dereferences an empty receiver.
    events.emplace(runtime->events.subscribe());
  }

  tl::expected<void, UnknownVisibilityMode> set_visibility(std::string mode) {
    return run(runtime_set_visibility(runtime, std::move(mode)));
  }
  // What a change of everyone_is_temporary does in the runtime: the setting is stored,
  // then "everyone" is applied again when it is the current mode.
  void set_everyone_is_temporary(std::string value) {
    // ASSERT_TRUE needs a function returning void, and a failure leaves only this lambda: the
    // reapply below still runs, in a test already marked as failed.
    runtime->with_identity_store([&](identity::IdentityStore& store) {
      ASSERT_TRUE(identity::identity_store_set_setting(store, "everyone_is_temporary", value));
    });
    run_void(reapply_everyone_if_current(runtime));
  }
  std::string mode() { return *run(runtime->visibility_mode.lock()); }
  std::optional<std::string> saved_mode() {
    return runtime->with_identity_store([](identity::IdentityStore& store) {
      // A nullopt here means that no mode has been saved; a failed read makes value() throw
      // instead.
      return identity::identity_store_get_setting(store, "visibility").value();
    });
  }
  void install_revert_action() {
    runtime_set_visibility_revert_action(*runtime, visibility_revert_by_set_visibility());
  }
  // The connectivity texts published since the last call.
  std::vector<std::string> connectivity_events() {
    std::vector<std::string> texts;
    // This empties the receiver, dropping events of other kinds too, so a bare call serves to
    // discard what earlier steps published.
    for (auto event = events->try_recv(); event; event = events->try_recv()) {
      if (const auto* changed = std::get_if<proto::ipc_event::ConnectivityChanged>(&*event)) {
        texts.push_back(changed->connectivity);
      }
    }
    return texts;
  }

  std::optional<rt::BroadcastReceiver<proto::IpcEvent>> events;
};

TEST_F(VisibilityTest, EachModeIsAppliedSavedAndPublished) {
  // The order matters: a fresh runtime is at "everyone", so the first entry hides it, the second
  // moves between two hidden modes and must still be published, and the last two turn advertising
  // on and off again.
  const struct {
    std::string mode;
    bool everyone;
  } cases[] = {{"contacts_only", false}, {"none", false}, {"everyone", true}, {"none", false}};
  auto counter = runtime->state_change_counter.value();
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.mode);
    EXPECT_TRUE(set_visibility(entry.mode).has_value());
    EXPECT_EQ(mode(), entry.mode);
    EXPECT_EQ(saved_mode(), entry.mode);
    EXPECT_EQ(runtime->visible_to_everyone.value(), entry.everyone);
    EXPECT_EQ(runtime->discovery->wants_advertise(), entry.everyone);
    // One bump for the publication, one for the reconnect that carries the change.
    counter += 2;
    EXPECT_EQ(runtime->state_change_counter.value(), counter);
    EXPECT_EQ(runtime->visibility_burst.value(), std::nullopt);
    // No signaling client: the change is carried by a reconnect, which fails here.
    EXPECT_EQ(connectivity_events(),
              (std::vector<std::string>{"connecting", "server_unreachable"}));
  }
}

TEST_F(VisibilityTest, AnUnknownModeIsRefusedAndChangesNothing) {
  for (const std::string text : {"Everyone", "", "contacts"}) {
    const auto refused = set_visibility(text);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "invalid visibility mode: " + text + " (expected everyone, contacts_only, or none)");
  }
  EXPECT_EQ(mode(), "everyone");
  // The "everyone" of a fresh start is a default that is not written to the store.
  EXPECT_EQ(saved_mode(), std::nullopt);
  EXPECT_EQ(runtime->state_change_counter.value(), 1u);
  EXPECT_TRUE(connectivity_events().empty());
}

TEST_F(VisibilityTest, TemporaryEveryoneReturnsToThePreviousModeAfter600Seconds) {
  install_revert_action();
  set_everyone_is_temporary("true");
  // Turning the setting on has already opened a period, as "everyone" was current. This change
  // ends it and saves the mode that the next period returns to.
  set_visibility("contacts_only");
  connectivity_events();

  set_visibility("everyone");
  EXPECT_EQ(mode(), "everyone");
  EXPECT_TRUE(runtime->visible_to_everyone.value());
  EXPECT_TRUE(runtime->discovery->wants_advertise());
  EXPECT_EQ(saved_mode(), "contacts_only");  // the setting keeps the mode to return to
  const auto burst = runtime->visibility_burst.value();
  ASSERT_TRUE(burst);
  EXPECT_EQ(burst->revert_to, "contacts_only");
  EXPECT_EQ(burst->expires_at, clock->now() + 600s);
  // Taken after the switch, so the later comparison with counter + 2 covers the revert alone and
  // also shows that the 599 s of waiting bump nothing.
  const auto counter = runtime->state_change_counter.value();

  const auto snapshot = run(build_state_snapshot(runtime, ModuleMap{}, runtime));
  EXPECT_EQ(snapshot.visibility_expires_in_secs, 600u);
  EXPECT_TRUE(snapshot.everyone_is_temporary);

  advance(599s);
  EXPECT_EQ(mode(), "everyone");
  EXPECT_TRUE(runtime->visible_to_everyone.value());
  // Drops the events of the switch to "everyone", leaving only the revert's reconnect for the last
  // check.
  connectivity_events();

  advance(1s);
  EXPECT_EQ(mode(), "contacts_only");
  EXPECT_FALSE(runtime->visible_to_everyone.value());
  EXPECT_FALSE(runtime->discovery->wants_advertise());
  EXPECT_EQ(saved_mode(), "contacts_only");
  EXPECT_EQ(runtime->visibility_burst.value(), std::nullopt);
  EXPECT_EQ(runtime->state_change_counter.value(), counter + 2);
  EXPECT_EQ(connectivity_events(), (std::vector<std::string>{"connecting", "server_unreachable"}));
}

TEST_F(VisibilityTest, EveryoneAgainDuringAPeriodKeepsTheTargetAndRestartsTheTime) {
  install_revert_action();
  set_everyone_is_temporary("true");
  set_visibility("none");
  set_visibility("everyone");
  advance(300s);
  // At 300 s the deadline moves from 600 s to 900 s. The target must stay "none"; taking the
  // current mode instead would make the period return to "everyone".
  set_visibility("everyone");
  const auto burst = runtime->visibility_burst.value();
  ASSERT_TRUE(burst);
  EXPECT_EQ(burst->revert_to, "none");
  // This reaches 899 s, well past the first deadline of 600 s, so a timer still following the old
  // one would show up here.
  advance(599s);
  EXPECT_EQ(mode(), "everyone");
  advance(1s);
  EXPECT_EQ(mode(), "none");
}

TEST_F(VisibilityTest, WithEveryoneSavedTheTemporaryPeriodReturnsToContactsOnly) {
  install_revert_action();
  set_everyone_is_temporary("true");
  // No mode was chosen before the setting was turned on, so the target falls back to
  // "contacts_only". The period is already open at this point, and this call restarts it with the
  // same target.
  set_visibility("everyone");
  const auto burst = runtime->visibility_burst.value();
  ASSERT_TRUE(burst);
  EXPECT_EQ(burst->revert_to, "contacts_only");
}

TEST_F(VisibilityTest, AnotherModeDuringAPeriodEndsItWithoutARevert) {
  install_revert_action();
  set_everyone_is_temporary("true");
  set_visibility("contacts_only");
  set_visibility("everyone");
  set_visibility("none");
  EXPECT_EQ(runtime->visibility_burst.value(), std::nullopt);
  // Passes the abandoned deadline. A revert that still fired would give "contacts_only", which
  // differs from the "none" chosen last.
  advance(601s);
  EXPECT_EQ(mode(), "none");
  EXPECT_EQ(saved_mode(), "none");
}

TEST_F(VisibilityTest, TogglingTheTemporarySettingStartsAndEndsAPeriod) {
  set_everyone_is_temporary("true");
  const auto started = runtime->visibility_burst.value();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->revert_to, "contacts_only");
  // The store holds the target during a period, and a start reads its mode from there.
  EXPECT_EQ(saved_mode(), "contacts_only");

  set_everyone_is_temporary("false");
  EXPECT_EQ(runtime->visibility_burst.value(), std::nullopt);
  // With the setting off, "everyone" is permanent and is saved as itself.
  EXPECT_EQ(saved_mode(), "everyone");

  // While the mode is not "everyone" the setting changes nothing else.
  set_visibility("contacts_only");
  set_everyone_is_temporary("true");
  EXPECT_EQ(runtime->visibility_burst.value(), std::nullopt);
  EXPECT_EQ(mode(), "contacts_only");
}

TEST_F(VisibilityTest, APeriodEndingWithoutARevertActionIsClearedAndWarned) {
  log::ScopedCapture capture;
  set_everyone_is_temporary("true");
  set_visibility("contacts_only");
  set_visibility("everyone");
  advance(600s);
  EXPECT_EQ(runtime->visibility_burst.value(), std::nullopt);
  // Switching back is entirely the revert action's work: without one the period is cleared but the
  // runtime stays visible to everyone.
  EXPECT_EQ(mode(), "everyone");
  const auto warned = capture.find("visibility burst expired but no revert action was registered");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "orb_runtime");
}

TEST_F(VisibilityTest, ASavedModeIsRestoredAtTheNextStart) {
  set_visibility("none");
  stop_runtime();
  ASSERT_TRUE(start_runtime());
  EXPECT_EQ(mode(), "none");
  EXPECT_FALSE(runtime->visible_to_everyone.value());
  EXPECT_FALSE(runtime->discovery->wants_advertise());
  // The restored mode is part of the start: the counter is 1, as after a start with nothing saved,
  // not raised by 2 as a mode change would.
  EXPECT_EQ(runtime->state_change_counter.value(), 1u);
}

TEST_F(VisibilityTest, AnUnknownSavedTextStartsVisibleToEveryone) {
  runtime->with_identity_store([](identity::IdentityStore& store) {
    // Written straight to the store because set_visibility refuses unknown texts. Modes match by
    // exact case, so "None" is not "none" and the start falls back to "everyone".
    ASSERT_TRUE(identity::identity_store_set_setting(store, "visibility", "None"));
  });
  stop_runtime();
  ASSERT_TRUE(start_runtime());
  EXPECT_EQ(mode(), "everyone");
  EXPECT_TRUE(runtime->visible_to_everyone.value());
  EXPECT_TRUE(runtime->discovery->wants_advertise());
}

}  // namespace
}  // namespace orb::runtime
