// Signaling URL, configuration, hooks, reconnects and the start-up retry.
#include "orb/runtime/signaling_connection.h"

#include <algorithm>

#include "orb/identity/paired_devices.h"
#include "orb/runtime/pairing_push.h"
#include "orb/log/log.h"
#include "orb/rt/task_handle.h"
#include "orb/runtime/device_identity_loading.h"
#include "orb/runtime/failure_recording.h"
#include "orb/runtime/runtime.h"
#include "orb/runtime/runtime_tasks.h"
#include "orb/runtime/session_refresh.h"

namespace orb::runtime {
namespace {

using namespace std::chrono_literals;

// Opens, replaces and retries the runtime's signaling connection. Both reconnect paths gather a
// token, the visibility and an identity, build one config from them and hand it to a shared step
// that connects, swaps the client into the runtime's slot and publishes the connectivity status.
// The config carries hooks that look the runtime up again at each call. Swapping clients also
// empties the tables of remote devices and starts a forwarder for the new client's events. The
// retry task repeats the mobile reconnect with growing waits until the slot holds a client or the
// runtime is gone.
constexpr rt::Clock::duration kFirstRetryWait = 2s;
// With doubling from two seconds the waits run 2, 4, 8, 16, 32 and then 60, because 64 is cut to
// this limit; every later wait stays at 60.
constexpr rt::Clock::duration kLongestRetryWait = 60s;

// The pattern must not be empty: an empty one matches at every position, so the loop would insert
// text without end. The search resumes behind the inserted text, so a replacement is not scanned
// again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Takes the pointer by reference although it is a coroutine, so the caller has to keep its own
// shared pointer alive until the await completes. The callers here hold it in their own frames.
boost::asio::awaitable<std::string> copy_visibility(const std::shared_ptr<Runtime>& runtime) {
  auto mode = co_await runtime->visibility_mode.lock();
  co_return *mode;
}

// Answers for this moment only, as the read lock is released on return and another path may swap
// the slot straight afterwards.
boost::asio::awaitable<bool> client_installed(const std::shared_ptr<Runtime>& runtime) {
  auto slot = co_await runtime->signaling_client.read();
  co_return *slot != nullptr;
}

boost::asio::awaitable<std::optional<std::string>> refresh_token_for_registration(
    std::shared_ptr<Runtime> runtime) {
  auto refreshed = co_await refresh_session_tokens(std::move(runtime));
  // The reason for a failed refresh is dropped here; the hook's caller sees just an absent token.
  if (!refreshed) co_return std::nullopt;
  co_return std::move(*refreshed);
}

boost::asio::awaitable<std::vector<mesh::PairedKey>> paired_keys_for_registration(
    std::shared_ptr<Runtime> runtime) {
  auto keys = runtime->with_identity_store([](identity::IdentityStore& store) { return paired_keys(store); });
  if (!keys) {
    log::warn(kRuntimeLogTarget,
              "failed to read paired devices for registration; asserting empty set",
              {{"error", keys.error().display()}});
    // An unreadable store and a store without pairings give the hook's caller the same empty list,
    // so the warning above is the only sign that tells them apart.
    co_return std::vector<mesh::PairedKey>{};
  }
  co_return std::move(*keys);
}

// Owns its runtime reference, which is what lets it pass that reference on to copy_visibility.
boost::asio::awaitable<std::optional<std::string>> visibility_for_registration(
    std::shared_ptr<Runtime> runtime) {
  co_return co_await copy_visibility(runtime);
}

template <class T>
boost::asio::awaitable<T> none_yet() {
  co_return T{};
}

// Paired devices first; a store that cannot be read refuses the punch-back, and so does
// a runtime that has gone.
boost::asio::awaitable<bool> punch_back_allowed(std::weak_ptr<Runtime> weak, proto::Uuid peer) {
  // The strong reference is kept in the frame, so the runtime outlives the store lookup and the
  // wait for the device table below.
  auto runtime = weak.lock();
  if (!runtime) co_return false;
  const auto id_text = proto::uuid_to_string(peer);
  auto paired = runtime->with_identity_store([&](identity::IdentityStore& store) {
    return identity::identity_store_get_paired_device(store, id_text);
  });
  if (!paired) {
    log::warn(kRuntimeLogTarget,
              "could not read the pairing store to decide on a punch-back; not punching back",
              {{"device_id", id_text}, {"error", paired.error().display()}});
    co_return false;
  }
  // A stored pairing is enough by itself; the peer need not be in the remote table.
  if (*paired) co_return true;
  auto remote = co_await runtime->remote_devices.read();
  const auto found = remote->find(peer);
  // An unpaired peer passes only if the server's announcement marked it as an own device. A peer
  // missing from the table is refused, and the end check has to come first because the iterator is
  // then not valid to read.
  co_return found != remote->end() && found->second.own_device;
}

// The common end of both reconnects: connect, then either "server_unreachable" and the
// failure warning, or the swap, "online" and the success line.
boost::asio::awaitable<void> connect_and_install(std::shared_ptr<Runtime> runtime,
                                                 mesh::SignalingConnectConfig config,
                                                 std::string_view failure_message,
                                                 std::string_view success_message) {
  // A failed connect returns before the slot is touched, so a client installed earlier stays where
  // it was and its remote devices are not cleared.
  auto client = co_await signaling_client_connect(std::move(config));
  if (!client) {
    co_await runtime_set_connectivity(runtime, std::string(kStatusServerUnreachable));
    log::warn(kRuntimeLogTarget, failure_message, {{"error", client.error().display()}});
    co_return;
  }
  // The client is in the slot before "online" goes out, so whoever reacts to that status can
  // already find it there.
  co_await install_signaling_client(runtime, std::move(*client));
  co_await runtime_set_connectivity(runtime, std::string(kStatusOnline));
  log::info(kRuntimeLogTarget, success_message);
}

}  // namespace

// A secure base with two trailing slashes becomes the wss scheme, the host and a single "/ws". The
// two passes do not disturb each other, since the plain pattern does not match the secure one,
// whose "s" stands before the colon. An empty base gives just "/ws".
std::string signaling_url_from_base(std::string_view base_url) {
  std::string url(base_url);
  replace_all(url, "https://", "wss://");
  replace_all(url, "http://", "ws://");
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  return url + "/ws";
}

boost::asio::awaitable<void> runtime_set_connectivity(std::shared_ptr<Runtime> runtime,
                                                      std::string status) {
  {
    // The write guard ends with this block, before the event is sent, so a client that reads the
    // status on receiving the event finds the new value and does not wait on this lock.
    auto current = co_await runtime->signaling_status.write();
    *current = status;
  }
  runtime->events.send(proto::ipc_event::ConnectivityChanged{std::move(status)});
}

// Each hook is a plain callable that starts a coroutine taking its own runtime
// reference, so a call's future never depends on the callable staying alive. The
// callables themselves hold the runtime weakly: the client that keeps them lives in
// the runtime's own slot, and a strong reference would keep both alive for ever. A
// call made after the runtime is gone yields nothing.
mesh::SessionRefreshHook signaling_hook_refresh_token(std::shared_ptr<Runtime> runtime) {
  std::weak_ptr<Runtime> weak = runtime;
  return [weak]() -> boost::asio::awaitable<std::optional<std::string>> {
    auto held = weak.lock();
    if (!held) return none_yet<std::optional<std::string>>();
    return refresh_token_for_registration(std::move(held));
  };
}

mesh::PairedDevicesHook signaling_hook_paired_devices(std::shared_ptr<Runtime> runtime) {
  std::weak_ptr<Runtime> weak = runtime;
  return [weak]() -> boost::asio::awaitable<std::vector<mesh::PairedKey>> {
    auto held = weak.lock();
    if (!held) return none_yet<std::vector<mesh::PairedKey>>();
    return paired_keys_for_registration(std::move(held));
  };
}

mesh::CurrentVisibilityHook signaling_hook_current_visibility(std::shared_ptr<Runtime> runtime) {
  std::weak_ptr<Runtime> weak = runtime;
  return [weak]() -> boost::asio::awaitable<std::optional<std::string>> {
    auto held = weak.lock();
    if (!held) return none_yet<std::optional<std::string>>();
    return visibility_for_registration(std::move(held));
  };
}

// Not a coroutine: it reads the runtime's settings at the time of the call, so a setting changed
// later reaches the connection only through the three hooks or a new config. The strong runtime
// reference is not stored in the config, as the hooks reduce it to a weak one.
mesh::SignalingConnectConfig build_signaling_config(const std::shared_ptr<Runtime>& runtime,
                                                    identity::DeviceIdentity identity,
                                                    std::optional<std::string> token,
                                                    std::optional<std::string> visibility) {
  mesh::SignalingEnvironment environment;
  environment.clock = runtime->clock;
  environment.executor = runtime->executor;
  environment.trust.extra_roots_pem = runtime->extra_roots_pem;
  return mesh::SignalingConnectConfig{signaling_url_from_base(runtime->server_base_url),
                                      std::move(identity),
                                      std::move(token),
                                      std::move(visibility),
                                      runtime->device_type,
                                      app_name_unless_share(*runtime),
                                      signaling_hook_refresh_token(runtime),
                                      signaling_hook_current_visibility(runtime),
                                      signaling_hook_paired_devices(runtime),
                                      runtime->available,
                                      runtime->transfer_port,
                                      runtime->quic_on_transfer_port,
                                      std::move(environment)};
}

PunchBackGate punch_back_gate_hook(std::shared_ptr<Runtime> runtime) {
  // Held weakly: the exchange keeps its gate, and the runtime keeps the exchange.
  std::weak_ptr<Runtime> weak = runtime;
  // The weak pointer and the peer id are passed by value, so the started coroutine does not depend
  // on this callable staying alive.
  return [weak](proto::Uuid peer) { return punch_back_allowed(weak, peer); };
}

// The explicit reconnect uses the token it is given and does not refresh it. Unlike the mobile
// path it opens the identity from the store again, and it gives up before connecting if that
// fails.
boost::asio::awaitable<void> signaling_connect_and_register(std::shared_ptr<Runtime> runtime,
                                                            std::optional<std::string> token) {
  co_await runtime_set_connectivity(runtime, std::string(kStatusConnecting));
  auto visibility = co_await copy_visibility(runtime);
  const auto host = default_display_name();
  auto identity = runtime->with_identity_store([&](identity::IdentityStore& store) {
    return open_device_identity(store, runtime->secrets_dir, host);
  });
  // Without an identity no config can be built, so the status must leave "connecting" here or
  // clients would go on showing an attempt that has already ended.
  if (!identity) {
    log::warn(kRuntimeLogTarget, "failed to load identity for signaling reconnect",
              {{"error", identity.error().display()}});
    co_await runtime_set_connectivity(runtime, std::string(kStatusServerUnreachable));
    co_return;
  }
  if (runtime->discovery) {
    // The rename has to read the display name before the identity is moved into the config below.
    // Its failure is only logged, because signaling does not depend on the local announcement.
    if (auto renamed = mdns_rename(*runtime->discovery, identity->display_name); !renamed) {
      log::warn(kRuntimeLogTarget, "failed to refresh mDNS TXT with current display name",
                {{"error", renamed.error().display()}});
    }
  }
  state_change_bump(*runtime);
  auto config = build_signaling_config(runtime, std::move(*identity), std::move(token),
                                       std::move(visibility));
  co_await connect_and_install(runtime, std::move(config), "failed to reconnect signaling",
                               "signaling reconnected (explicit)");
}

// Refreshes the tokens first and connects even without one. The identity comes from the runtime's
// memory, so this path has no store read that could stop it.
boost::asio::awaitable<void> signaling_reconnect_mobile(std::shared_ptr<Runtime> runtime) {
  auto refreshed = co_await refresh_session_tokens(runtime);
  std::optional<std::string> token;
  if (refreshed) token = std::move(*refreshed);
  co_await runtime_set_connectivity(runtime, std::string(kStatusConnecting));
  // Works on a copy: the runtime's own identity stays as it is, and only the copy receives the
  // current display name, which is kept separately under its own lock.
  identity::DeviceIdentity identity = runtime->identity;
  {
    auto name = co_await runtime->display_name.read();
    identity.display_name = *name;
  }
  auto visibility = co_await copy_visibility(runtime);
  auto config =
      build_signaling_config(runtime, std::move(identity), std::move(token), std::move(visibility));
  co_await connect_and_install(runtime, std::move(config), "failed to reconnect signaling (mobile)",
                               "signaling reconnected (mobile)");
}

boost::asio::awaitable<void> install_signaling_client(
    std::shared_ptr<Runtime> runtime, std::shared_ptr<mesh::SignalingClient> client) {
  // The subscription is taken before the client becomes visible in the slot, so events that arrive
  // during the swap and the clearing below wait in this receiver.
  auto receiver = signaling_subscribe(*client);
  std::shared_ptr<mesh::SignalingClient> displaced;
  {
    auto slot = co_await runtime->signaling_client.write();
    displaced = std::exchange(*slot, client);
  }
  // Must come before the forwarder starts. In the other order, peers just announced through the
  // new client could be wiped along with those of the old one.
  co_await clear_remote_devices(runtime);
  spawn_signaling_forwarder(runtime, runtime->events, std::move(receiver));
  // The old client is closed last and outside the slot's lock, when the slot already holds its
  // successor. On a first install there is nothing to close.
  if (displaced) signaling_client_close(*displaced);
}

boost::asio::awaitable<void> clear_remote_devices(std::shared_ptr<Runtime> runtime) {
  std::vector<proto::Uuid> dropped;
  {
    auto remote = co_await runtime->remote_devices.write();
    // Both guards are held together so that no reader holding either lock sees one table emptied
    // and the other still full. Code that needs both should take them in this order, remote first,
    // to avoid a deadlock.
    auto unavailable = co_await runtime->unavailable_devices.write();
    for (const auto& [id, device] : *remote)
      dropped.push_back(id);
    remote->clear();
    unavailable->clear();
  }
  log::info(kRuntimeLogTarget, "clearing remote devices (signaling disconnect or client swap)",
            {{"dropped", dropped.size()}});
  // Events go out after both locks are released, one for each dropped id. A device also seen
  // locally is reported as found with its local record, not as lost.
  for (const auto& id : dropped) {
    auto event = co_await device_presence_event(runtime, id);
    runtime->events.send(std::move(event));
  }
}

// Looks at the local table alone, so callers must have removed the remote entry first; otherwise
// the event would announce a loss while the device is still listed.
boost::asio::awaitable<proto::IpcEvent> device_presence_event(std::shared_ptr<Runtime> runtime,
                                                              proto::Uuid device_id) {
  auto local = co_await runtime->local_devices.read();
  const auto found = local->find(device_id);
  if (found != local->end()) {
    co_return proto::ipc_event::DeviceFound{ipc_device_from_record(found->second)};
  }
  co_return proto::ipc_event::DeviceLost{device_id};
}

boost::asio::awaitable<proto::IpcResponse> signaling_unavailable_reply(
    std::shared_ptr<Runtime> runtime) {
  constexpr std::string_view kNotConnected = "not connected to signaling server";
  std::vector<std::string> chain{std::string(kNotConnected)};
  co_return co_await record_failure_from_error_async(
      std::move(runtime), kNotConnected, std::move(chain),
      proto::ErrorCode::SignalServerUnreachable, std::nullopt);
}

// The task's parameter turns the reference into a weak one, and the clock is handed over
// separately so that the task can sleep without holding the runtime.
void spawn_signaling_retry(const std::shared_ptr<Runtime>& runtime) {
  runtime_spawn(*runtime, signaling_retry_task(runtime, runtime->clock));
}

boost::asio::awaitable<void> signaling_retry_task(std::weak_ptr<Runtime> weak,
                                                  std::shared_ptr<rt::Clock> clock) {
  auto wait = kFirstRetryWait;
  for (;;) {
    co_await clock->sleep_for(wait);
    auto runtime = weak.lock();
    if (!runtime) co_return;
    // Another path may have connected during the sleep; a further attempt would then displace a
    // working client.
    if (co_await client_installed(runtime)) co_return;
    log::info(kRuntimeLogTarget, "retrying signaling connect after failed startup attempt",
              {{"waited_secs", std::chrono::duration_cast<std::chrono::seconds>(wait).count()}});
    co_await signaling_reconnect_mobile(runtime);
    // The reconnect returns no result, so the slot is what shows whether it worked. The strong
    // reference ends with this round and is not held during the next sleep.
    if (co_await client_installed(runtime)) co_return;
    wait = std::min(wait * 2, kLongestRetryWait);
  }
}

}  // namespace orb::runtime
