// Visibility modes, the temporary "everyone", and the end of a temporary period.
#include "orb/runtime/visibility.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "orb/log/log.h"
#include "orb/runtime/runtime_settings.h"
#include "orb/runtime/session_refresh.h"

namespace orb::runtime {
namespace {

// Changes who can see this device and undoes a time-limited "everyone" when it ends.
// runtime_set_visibility validates the mode, then works under visibility_burst_lock: the setting
// is saved, the live mode changed, the signaling client told and mDNS advertising switched. A
// temporary "everyone" also publishes a VisibilityBurst, which visibility_burst_expiry watches; at
// the deadline it takes the burst and runs the registered revert action. apply_visibility does not
// take the burst lock itself, so both callers here hold it.
constexpr std::string_view kHandlerLogTarget = "orb_daemon::ipc::handler";

// The mode a temporary "everyone" returns to.
boost::asio::awaitable<std::string> temporary_revert_target(
    const std::shared_ptr<Runtime>& runtime) {
  // A second "everyone" during a running period keeps the target chosen by the first and so only
  // moves the deadline: with contacts_only before, both lead back to contacts_only.
  if (const auto running = runtime->visibility_burst.value()) co_return running->revert_to;
  std::string current;
  {
    auto mode = co_await runtime->visibility_mode.lock();
    current = *mode;
  }
  if (current != kVisibilityEveryone) co_return current;
  // The live mode is already "everyone" with no period running, so the saved setting is asked
  // next; the fixed fallback keeps the target from being "everyone" itself.
  const auto saved = runtime->with_identity_store(
      [](identity::IdentityStore& store) { return settings_visibility(store); });
  if (saved && *saved != kVisibilityEveryone) co_return *saved;
  co_return std::string(kVisibilityContactsOnly);
}

boost::asio::awaitable<void> revert_visibility(std::shared_ptr<Runtime> runtime, std::string mode) {
  co_await runtime_set_visibility(std::move(runtime), std::move(mode));
}

// Takes the revert target when the running period's end has come.
boost::asio::awaitable<std::optional<std::string>> take_expired_burst(
    const std::shared_ptr<Runtime>& runtime) {
  // Check and clear happen under one lock, so a mode set meanwhile is not overridden: if it moved
  // the deadline or ended the period, the caller gets nothing. The lock is released on return,
  // before the revert action, which takes it again.
  auto serialised = co_await runtime->visibility_burst_lock.lock();
  const auto running = runtime->visibility_burst.value();
  if (!running || runtime->clock->now() < running->expires_at) co_return std::nullopt;
  runtime->visibility_burst.send(std::nullopt);
  co_return running->revert_to;
}

}  // namespace

std::string UnknownVisibilityMode::display() const {
  return fmt::format("invalid visibility mode: {} (expected everyone, contacts_only, or none)",
                     mode);
}

boost::asio::awaitable<tl::expected<void, UnknownVisibilityMode>> runtime_set_visibility(
    std::shared_ptr<Runtime> runtime, std::string mode) {
  if (!is_visibility_mode(mode)) co_return tl::unexpected(UnknownVisibilityMode{std::move(mode)});
  const bool everyone = mode == kVisibilityEveryone;
  bool sent = false;
  {
    auto serialised = co_await runtime->visibility_burst_lock.lock();
    sent = co_await apply_visibility(runtime, mode);
    if (runtime->discovery) {
      if (everyone) {
        if (auto on = mdns_advertise_on(*runtime->discovery); !on) {
          log::warn(kHandlerLogTarget, "failed to re-register mDNS service",
                    {{"error", on.error().display()}});
        }
      } else if (auto off = mdns_advertise_off(*runtime->discovery); !off) {
        log::warn(kHandlerLogTarget, "failed to unregister mDNS service",
                  {{"error", off.error().display()}});
      }
    }
    visibility_watch_set(*runtime, everyone);
  }
  // Runs after the lock's scope, so other visibility changes need not wait for the reconnect.
  if (!sent) co_await refresh_then_reconnect(runtime);
  co_return tl::expected<void, UnknownVisibilityMode>{};
}

boost::asio::awaitable<bool> apply_visibility(std::shared_ptr<Runtime> runtime, std::string mode) {
  if (mode == kVisibilityEveryone) {
    const bool temporary = runtime->with_identity_store(
        [](identity::IdentityStore& store) { return settings_everyone_is_temporary(store); });
    if (temporary) {
      auto target = co_await temporary_revert_target(runtime);
      // The target is stored instead of "everyone", so the saved setting already holds the mode to
      // return to even if the timer never gets to run. This must come before the move into the
      // burst.
      runtime_persist_visibility(*runtime, target);
      runtime->visibility_burst.send(
          VisibilityBurst{std::move(target), runtime->clock->now() + kTemporaryEveryoneFor});
      co_return co_await signaling_push_visibility(runtime, std::move(mode));
    }
  }
  // Any other choice ends a running period, so the timer does not overwrite it later.
  runtime->visibility_burst.send(std::nullopt);
  runtime_persist_visibility(*runtime, mode);
  co_return co_await signaling_push_visibility(runtime, std::move(mode));
}

boost::asio::awaitable<bool> signaling_push_visibility(std::shared_ptr<Runtime> runtime,
                                                       std::string mode) {
  {
    auto current = co_await runtime->visibility_mode.lock();
    *current = mode;
  }
  auto slot = co_await runtime->signaling_client.read();
  // The live mode has changed even when nothing can be sent; the false result makes
  // runtime_set_visibility refresh and reconnect instead.
  if (!*slot) co_return false;
  co_return signaling_update_visibility(**slot, mode).has_value();
}

void runtime_persist_visibility(Runtime& runtime, std::string_view mode) {
  auto saved = runtime.with_identity_store([&](identity::IdentityStore& store) {
    return identity::identity_store_set_setting(store, "visibility", mode);
  });
  if (!saved) {
    log::warn(kRuntimeLogTarget, "failed to persist visibility setting",
              {{"error", saved.error().display()}});
  }
}

boost::asio::awaitable<void> reapply_everyone_if_current(std::shared_ptr<Runtime> runtime) {
  auto serialised = co_await runtime->visibility_burst_lock.lock();
  bool everyone = false;
  {
    // The inner scope frees visibility_mode before apply_visibility, which locks it again further
    // down.
    auto mode = co_await runtime->visibility_mode.lock();
    everyone = *mode == kVisibilityEveryone;
  }
  if (everyone) co_await apply_visibility(runtime, std::string(kVisibilityEveryone));
}

VisibilityRevertAction visibility_revert_by_set_visibility() {
  return revert_visibility;
}

void spawn_visibility_burst_timer(const std::shared_ptr<Runtime>& runtime) {
  auto beat = watchdog_register_with(*runtime->watchdog, "visibility_burst_timer",
                                     runtime->watchdog->stall_threshold());
  auto receiver = runtime->visibility_burst.subscribe();
  runtime_spawn(*runtime, visibility_burst_expiry(runtime, std::move(beat), std::move(receiver)));
}

boost::asio::awaitable<void> visibility_burst_expiry(
    std::shared_ptr<Runtime> runtime, BeatHandle beat,
    rt::WatchReceiver<std::optional<VisibilityBurst>> receiver) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto clock = runtime->clock;
  const auto period = heartbeat_interval();
  auto next_tick = clock->now();  // the first tick is due at once
  for (;;) {
    if (beat.stop_requested()) co_return;
    auto now = clock->now();
    if (now >= next_tick) {
      watchdog_beat_at(beat);
      // Late ticks are skipped, not made up: with a 5 s period, a tick due at 10 s but handled at
      // 23 s puts the next at 28 s.
      next_tick = std::max(next_tick, now) + period;
    }
    const auto running = receiver.value();
    if (running && now >= running->expires_at) {
      auto target = co_await take_expired_burst(runtime);
      if (!target) continue;
      if (auto action = runtime->visibility_revert_action.get()) {
        co_await (*action)(runtime, std::move(*target));
      } else {
        log::warn(kRuntimeLogTarget,
                  "visibility burst expired but no revert action was registered");
      }
      continue;
    }
    // Sleeps until the nearer of beat and deadline; a published burst change ends the wait early,
    // so the deadline is worked out anew.
    const auto wake = running ? std::min(next_tick, running->expires_at) : next_tick;
    co_await (receiver.changed() || clock->sleep_until(wake));
  }
}

}  // namespace orb::runtime
