// Who can find this device: "everyone" (advertised on the local network), "contacts_only"
// or "none" (withdrawn from it). The signaling server is told the mode in each
// registration and, when it changes, in an update. When everyone_is_temporary is "true",
// choosing "everyone" lasts 600 s and the device then returns to the mode it had before:
// the saved setting always holds the mode to return to, never a temporary "everyone",
// so a restart during a temporary period comes back in that mode.
//
// Every change is serialised by the visibility-burst lock and is published on the
// runtime's watch values (the temporary-visibility record, the visible-to-everyone flag
// and the state-change counter); a change that could not be sent over a live signaling
// client is carried by a session refresh and reconnect, whose status changes reach the
// clients as connectivity_changed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/rt/watch.h"
#include "orb/runtime/runtime.h"
#include "orb/runtime/watchdog.h"

namespace orb::runtime {

inline constexpr std::chrono::seconds kTemporaryEveryoneFor{600};

// A mode text that is none of the three modes; nothing was changed.
struct UnknownVisibilityMode {
  std::string mode;

  // "invalid visibility mode: {mode} (expected everyone, contacts_only, or none)".
  std::string display() const;
};

// The change of mode that set_visibility asks for and the revert action runs: under the
// visibility-burst lock the mode is applied, mDNS advertising follows it (a failure is
// only logged) and the visible-to-everyone watch is published; a mode that did not go
// out on a live client is then carried by a reconnect. An unknown mode changes nothing.
boost::asio::awaitable<tl::expected<void, UnknownVisibilityMode>> runtime_set_visibility(
    std::shared_ptr<Runtime> runtime, std::string mode);

// Applies a mode (not validated here): the temporary record, the saved setting and the
// push to the signaling server. True when the mode went out on a live client.
boost::asio::awaitable<bool> apply_visibility(std::shared_ptr<Runtime> runtime, std::string mode);

// Replaces the runtime's mode text and sends it over the live client, if there is one.
boost::asio::awaitable<bool> signaling_push_visibility(std::shared_ptr<Runtime> runtime,
                                                       std::string mode);

// Saves the mode as the setting "visibility"; a failure is logged and nothing else.
void runtime_persist_visibility(Runtime& runtime, std::string_view mode);

// After everyone_is_temporary changed: applies "everyone" again when it is the current
// mode, which starts or ends a temporary period.
boost::asio::awaitable<void> reapply_everyone_if_current(std::shared_ptr<Runtime> runtime);

// The revert action the service run installs: runtime_set_visibility with the mode to
// return to, its outcome dropped.
VisibilityRevertAction visibility_revert_by_set_visibility();

// Registers "visibility_burst_timer" with the watchdog (no respawn factory: a stall is
// reported, never repaired) and starts the burst-expiry task.
void spawn_visibility_burst_timer(const std::shared_ptr<Runtime>& runtime);

// Beats on every ping tick; when a temporary period's end has come, clears the record
// under the visibility-burst lock and awaits the revert action with the mode to return
// to (or warns "visibility burst expired but no revert action was registered").
boost::asio::awaitable<void> visibility_burst_expiry(
    std::shared_ptr<Runtime> runtime, BeatHandle beat,
    rt::WatchReceiver<std::optional<VisibilityBurst>> receiver);

}  // namespace orb::runtime
