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

#include "orb/proto/ipc_response.h"
#include "orb/rt/watch.h"
#include "orb/runtime/runtime.h"
#include "orb/runtime/watchdog.h"

namespace orb::runtime {

inline constexpr std::chrono::seconds kTemporaryEveryoneFor{600};

// The handling of set_visibility: "ok", or the error "invalid visibility mode: {mode}
// (expected everyone, contacts_only, or none)" with nothing changed.
boost::asio::awaitable<proto::IpcResponse> ipc_set_visibility(std::shared_ptr<Runtime> runtime,
                                                              std::string mode);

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

// The revert action the service run installs: the whole set_visibility handling with
// the mode to return to, its reply dropped.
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
