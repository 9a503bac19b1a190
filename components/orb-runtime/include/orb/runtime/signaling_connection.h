// The runtime's side of the signaling connection: the URL rule, the configuration and
// registration hooks handed to the client, the explicit reconnect that installs a new
// client, the start-up retry that keeps trying in local-only mode, the clearing of the
// signaling-fed device tables on every client swap, and the signaling status that every
// IPC client follows through "connectivity_changed". A failed connect never empties the
// slot: the previous client, if any, keeps running. Everything logs under orb_runtime.
#pragma once

#include "orb/mesh/connection/quic_exchange.h"

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orb/identity/device_identity.h"
#include "orb/mesh/signaling/client.h"
#include "orb/mesh/signaling/config.h"
#include "orb/proto/ipc_event.h"
#include "orb/proto/ipc_response.h"
#include "orb/proto/uuid.h"
#include "orb/rt/clock.h"

namespace orb::runtime {

class Runtime;

inline constexpr std::string_view kStatusConnecting = "connecting";
inline constexpr std::string_view kStatusOnline = "online";
inline constexpr std::string_view kStatusServerUnreachable = "server_unreachable";

// "https://" becomes "wss://", "http://" becomes "ws://", trailing "/" are removed and
// "/ws" is appended.
std::string signaling_url_from_base(std::string_view base_url);

// Stores the status text and sends connectivity_changed, also when it did not change.
boost::asio::awaitable<void> runtime_set_connectivity(std::shared_ptr<Runtime> runtime,
                                                      std::string status);

// Registration hooks: each returned callable holds its own reference to the runtime.
mesh::SessionRefreshHook signaling_hook_refresh_token(std::shared_ptr<Runtime> runtime);
mesh::PairedDevicesHook signaling_hook_paired_devices(std::shared_ptr<Runtime> runtime);
mesh::CurrentVisibilityHook signaling_hook_current_visibility(std::shared_ptr<Runtime> runtime);

// The configuration every connect builds: the URL from the base URL, `identity`,
// `token`, `visibility`, the device type, the app-name rule, the three hooks, the
// shared available flag and the transfer port.
mesh::SignalingConnectConfig build_signaling_config(const std::shared_ptr<Runtime>& runtime,
                                                    identity::DeviceIdentity identity,
                                                    std::optional<std::string> token,
                                                    std::optional<std::string> visibility);

// Whether the QUIC exchange may punch back for an offering peer: a paired device, or a
// device of the same account.
using PunchBackGate = mesh::PunchBackGate;
PunchBackGate punch_back_gate_hook(std::shared_ptr<Runtime> runtime);

// The explicit reconnect: status "connecting", the identity reloaded from the store,
// the mDNS name refreshed, the state-change counter bumped, then a connect; "online"
// after a swap, "server_unreachable" after a failure.
boost::asio::awaitable<void> signaling_connect_and_register(std::shared_ptr<Runtime> runtime,
                                                            std::optional<std::string> token);

// One attempt of the start-up retry: refresh, connect with the in-memory identity and
// the current display name, install on success.
boost::asio::awaitable<void> signaling_reconnect_mobile(std::shared_ptr<Runtime> runtime);

// Puts `client` into the slot, clears the signaling-fed tables, starts its forwarder
// and closes the client it displaced.
boost::asio::awaitable<void> install_signaling_client(
    std::shared_ptr<Runtime> runtime, std::shared_ptr<mesh::SignalingClient> client);

// Empties the remote device table and the unavailable set, then tells clients what is
// left of each dropped device (device_found with the local record, else device_lost).
boost::asio::awaitable<void> clear_remote_devices(std::shared_ptr<Runtime> runtime);
boost::asio::awaitable<proto::IpcEvent> device_presence_event(std::shared_ptr<Runtime> runtime,
                                                              proto::Uuid device_id);

// The reply to a request that needs a live signaling client while none is installed:
// "not connected to signaling server" with a signal.server_unreachable record.
boost::asio::awaitable<proto::IpcResponse> signaling_unavailable_reply(
    std::shared_ptr<Runtime> runtime);

// Starts the unsupervised start-up retry task, holding only a weak reference: waits of
// 2 s doubling to 60 s on the runtime's clock, ending once a client is installed or the
// runtime is gone.
void spawn_signaling_retry(const std::shared_ptr<Runtime>& runtime);
boost::asio::awaitable<void> signaling_retry_task(std::weak_ptr<Runtime> runtime,
                                                  std::shared_ptr<rt::Clock> clock);

}  // namespace orb::runtime
