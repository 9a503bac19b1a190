// The runtime start, step by step.
#include "orb/runtime/runtime_start.h"

#include "orb/mesh/discovery/ble/ble_backend.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <system_error>

#include "orb/identity/account_session.h"
#include "orb/identity/device_secret_store.h"
#include "orb/log/log.h"
#include "orb/proto/paths.h"
#include "orb/proto/private_folders.h"
#include "orb/proto/utf8.h"
#include "orb/runtime/device_identity_loading.h"
#include "orb/runtime/runtime_settings.h"
#include "orb/runtime/runtime_tasks.h"
#include "orb/runtime/session_refresh.h"
#include "orb/runtime/signaling_connection.h"
#include "orb/runtime/visibility.h"

namespace orb::runtime {
namespace {

using StartError = tl::unexpected<std::string>;

// The browse loop keeps one job of the pool waiting for the responder's next event;
// the other threads serve the store, the file system and the Wi-Fi lookup.
constexpr std::size_t kDefaultBlockingThreads = 4;

// The session the start keeps after restoring (and trying to refresh) the stored one.
struct RestoredSession {
  // Empty when nothing was stored or the refresh was rejected; after a transient failure it still
  // holds the old tokens.
  std::optional<identity::AuthTokens> session;
  std::optional<std::string> fresh_access_token;  // set only after a successful refresh
};

// Has four outcomes: nothing stored gives an empty session; a successful refresh gives the new
// tokens and a fresh access token; a rejection clears the stored tokens and gives an empty
// session; another refresh failure keeps the stored tokens without a fresh one. Only store errors
// are returned and end the start. Both references must stay valid until the coroutine ends, which
// holds because runtime_start awaits it in place.
boost::asio::awaitable<tl::expected<RestoredSession, std::string>> restore_session(
    identity::IdentityStore& store, const account::AccountClient& account) {
  auto stored = identity::identity_store_load_tokens(store);
  if (!stored) co_return StartError(stored.error().display());
  // The outer value reports the read and the inner optional whether tokens exist; having none is
  // the normal signed-out start.
  if (!*stored) co_return RestoredSession{};
  identity::AuthTokens tokens = std::move(**stored);
  log::info(kRuntimeLogTarget, "found stored auth tokens, attempting refresh",
            {{"email", tokens.user_email}});
  auto refreshed = co_await account::account_refresh_tokens(account, tokens.refresh_token);
  if (refreshed) {
    // Saved while the refreshed values are still intact, since they are moved out below. A failed
    // save ends the start here, whereas refresh_session_tokens only logs it and goes on.
    if (auto saved = identity::identity_store_save_tokens(store, refreshed->access_token,
                                                          refreshed->refresh_token,
                                                          tokens.user_email, tokens.user_id);
        !saved) {
      co_return StartError(saved.error().display());
    }
    log::info(kRuntimeLogTarget, "auth session restored", {{"email", tokens.user_email}});
    // Copied, not moved, because the return below hands the same string out again as the fresh
    // token.
    tokens.access_token = refreshed->access_token;
    tokens.refresh_token = std::move(refreshed->refresh_token);
    co_return RestoredSession{std::move(tokens), std::move(refreshed->access_token)};
  }
  // Only a rejection by the server signs the user out. A start without a network must not cost the
  // user the session, so other errors fall through to the end.
  if (refreshed.error().is_rejection()) {
    log::warn(kRuntimeLogTarget, "stored refresh token rejected, clearing session",
              {{"error", refreshed.error().display()}});
    if (auto cleared = identity::identity_store_clear_tokens(store); !cleared) {
      co_return StartError(cleared.error().display());
    }
    co_return RestoredSession{};
  }
  log::warn(kRuntimeLogTarget,
            "token refresh failed at startup (transient), keeping session signed in",
            {{"error", refreshed.error().display()}});
  co_return RestoredSession{std::move(tokens), std::nullopt};
}

// Sends the device's id, name and public key to the account server. A failure is logged and goes
// no further, so the start continues with an unregistered device.
boost::asio::awaitable<void> register_device(const account::AccountClient& account,
                                             const identity::DeviceIdentity& identity,
                                             std::string access_token) {
  account::DeviceRegistration registration{"share", proto::uuid_to_string(identity.id),
                                  identity.display_name, "linux",
                                  base64_standard(identity.public_key())};
  auto registered =
      co_await account::account_register_device(account, std::move(access_token), std::move(registration));
  if (!registered) {
    log::warn(kRuntimeLogTarget, "failed to register device on server at startup",
              {{"error", registered.error().display()}});
  }
}

// Applies the stored mode to a runtime whose discovery is already running, then publishes it to
// the watchers. When no valid mode is stored, the one set by the constructor stays.
boost::asio::awaitable<void> restore_saved_visibility(const std::shared_ptr<Runtime>& runtime) {
  const auto saved = runtime->with_identity_store(
      [](identity::IdentityStore& store) { return settings_visibility(store); });
  std::string mode;
  {
    // The guard lives in this inner block, so the lock is released before advertising is changed
    // and the watchers are told; mode carries the value out.
    auto current = co_await runtime->visibility_mode.lock();
    if (saved) *current = *saved;
    mode = *current;
  }
  // Contacts-only turns mDNS advertising off just as "none" does; only "everyone" leaves it
  // running. A failure here is logged and does not stop the start.
  if (mode != kVisibilityEveryone && runtime->discovery) {
    if (auto off = mdns_advertise_off(*runtime->discovery); !off) {
      log::warn(kRuntimeLogTarget, "failed to stop mDNS advertising for saved visibility",
                {{"error", off.error().display()}});
    }
  }
  // Sent even when the mode did not change, so the watched value matches the mode from here on.
  visibility_watch_set(*runtime, mode == kVisibilityEveryone);
}

// Tries once to reach the signaling server and leaves one of two things behind: a forwarder for
// its events, or a retry task. It returns no error, so a start without the server still yields a
// working runtime in local-only mode.
boost::asio::awaitable<void> connect_signaling(const std::shared_ptr<Runtime>& runtime,
                                               identity::DeviceIdentity identity,
                                               std::optional<std::string> access_token) {
  std::string visibility;
  {
    // The mode is copied under the lock, which is released before the connection is awaited, so a
    // slow server does not block others that need the mode.
    auto mode = co_await runtime->visibility_mode.lock();
    visibility = *mode;
  }
  auto config =
      build_signaling_config(runtime, std::move(identity), std::move(access_token), visibility);
  // Copied because config is moved into the connect call and both log lines below still need the
  // address.
  const auto url = config.url;
  auto client = co_await signaling_client_connect(std::move(config));
  if (client) {
    log::info(kRuntimeLogTarget, "connected to signaling server", {{"url", url}});
    // Subscribed before the locks below are awaited, so events that arrive in the meantime are not
    // missed by the forwarder.
    auto receiver = signaling_subscribe(**client);
    {
      // The client is stored before the status turns online, so whoever sees that status finds a
      // client in the slot. Each guard has its own block, so the two locks are not held together.
      auto slot = co_await runtime->signaling_client.write();
      *slot = *client;
    }
    {
      auto status = co_await runtime->signaling_status.write();
      *status = kStatusOnline;
    }
    spawn_signaling_forwarder(runtime, runtime->events, std::move(receiver));
    co_return;
  }
  log::warn(kRuntimeLogTarget, "failed to connect to signaling server, running in local-only mode",
            {{"error", client.error().display()}, {"url", url}});
  {
    auto status = co_await runtime->signaling_status.write();
    *status = kStatusServerUnreachable;
  }
  // Started only on this path; after a successful connect the forwarder runs instead.
  spawn_signaling_retry(runtime);
}

}  // namespace

// A missing value and one that is not valid UTF-8 both give the built-in address.
std::string server_base_url_from(std::optional<std::string_view> value) {
  if (value && proto::utf8_is_valid(*value)) return std::string(*value);
  return std::string(account::kBuiltInServerUrl);
}

// Brings up storage, identity, session, discovery and signaling in a fixed order and returns the
// running runtime, or the text of the first error that stops it. Errors from the data folder, the
// store, the identity, the save folder and discovery end the start. Trouble with device
// registration, saved visibility, contacts or the signaling server does not.
boost::asio::awaitable<tl::expected<std::shared_ptr<Runtime>, std::string>> runtime_start(
    std::uint16_t transfer_port, RuntimeOptions options) {
  // The caller's executor is the default; options may name another for the runtime's work.
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  if (options.executor) executor = *options.executor;
  auto clock = options.clock ? options.clock : std::make_shared<rt::SteadyClock>();
  // The one pool is shared by the account client, discovery and the runtime, whether it came from
  // the options or is made here.
  auto pool = options.blocking_pool
                  ? options.blocking_pool
                  : std::make_shared<boost::asio::thread_pool>(kDefaultBlockingThreads);

  // 1-3: data directory, secrets folder, identity database.
  const auto data_dir = options.data_dir ? *options.data_dir : proto::paths_data_dir(options.paths);
  // Has to succeed before the database is opened, because the database file lies inside this
  // folder. The return value is an error number, with 0 for success.
  if (const int error = proto::make_private_folders(data_dir); error != 0) {
    co_return StartError(std::generic_category().message(error));
  }
  const auto secrets_dir = data_dir / identity::kSecretsFolderName;
  auto store = identity::identity_store_open(data_dir / identity::kIdentityDbFileName);
  if (!store) co_return StartError(store.error().display());

  // 4-5: the device identity, named after the host when it is new.
  const auto host = default_display_name();
  // The identity is opened three times in this function, because the runtime and the signaling
  // client each take theirs over by move and discovery works from another.
  auto identity = open_device_identity(*store, secrets_dir, host);
  if (!identity) co_return StartError(identity.error().display());
  log::info(kRuntimeLogTarget, "device identity loaded",
            {{"device_id", proto::uuid_to_string(identity->id)}, {"name", identity->display_name}});

  // 6-9: the account endpoint, the stored session and, after a fresh refresh, the
  // device's registration.
  const auto base_url =
      options.server_base_url ? *options.server_base_url : server_base_url_from(std::nullopt);
  account::AccountClient account(base_url, pool);
  // Set before the first request, which restore_session makes through this client.
  account.set_extra_roots(options.extra_roots_pem);
  // The store is still a local here, so it is used directly; once the runtime owns it, access goes
  // through with_identity_store.
  auto restored = co_await restore_session(*store, account);
  if (!restored) co_return StartError(restored.error());
  // After a transient refresh failure there is a session but no fresh token, so registration is
  // skipped for this start.
  if (restored->fresh_access_token) {
    co_await register_device(account, *identity, *restored->fresh_access_token);
  }

  // 10: the save folder.
  auto save_dir = settings_save_dir(*store, system_downloads_lookup(options.paths));
  if (!save_dir) co_return StartError(save_dir.error().display());

  // 11-12: discovery, on an identity of its own.
  auto discovery_identity = open_device_identity(*store, secrets_dir, host);
  if (!discovery_identity) co_return StartError(discovery_identity.error().display());
  mesh::DiscoveryOptions discovery_options{executor,
                                           clock,
                                           pool,
                                           std::move(options.mdns_responder),
                                           options.mdns_records,
                                           options.mdns_stale_age};
  discovery_options.quic_on_transfer_port = options.quic_on_transfer_port;
  // Started before the runtime object exists, since the runtime takes it over as a part. The saved
  // visibility is therefore applied to it afterwards, in restore_saved_visibility.
  auto discovery = mesh::discovery_service_start(*discovery_identity, transfer_port,
                                                 std::move(discovery_options));
  if (!discovery) co_return StartError(discovery.error().display());

  // 13-14: the signaling client's identity and token, the Bluetooth setting.
  auto signaling_identity = open_device_identity(*store, secrets_dir, host);
  // Like the settings, this identity must be opened before the store is moved into the runtime
  // parts below.
  if (!signaling_identity) co_return StartError(signaling_identity.error().display());
  std::optional<std::string> access_token;
  // Copied out because the session itself is moved into the runtime; connect_signaling uses this
  // copy.
  if (restored->session) access_token = restored->session->access_token;
  const bool ble_discovery = settings_ble_discovery(*store);

  // 15: the runtime object.
  const bool signed_in = restored->session.has_value();
  auto watchdog = watchdog_new(executor, clock, options.stall_threshold);
  // The values are matched to the fields by position, so their order must follow RuntimeParts.
  // After this statement the pool, identity, discovery, account, session, store, save folder and
  // watchdog have been moved from, and later steps must use the runtime or the copies taken above.
  RuntimeParts parts{executor, clock, std::move(pool), std::move(options.wifi_ssid_probe),
                     std::move(*identity), std::move(*discovery), std::move(account),
                     std::move(restored->session), base_url, std::move(*store), secrets_dir,
                     std::move(*save_dir), ble_discovery, std::move(watchdog), transfer_port,
                     options.quic_on_transfer_port, std::move(options.wall_clock),
                     std::move(options.lanes), options.extra_roots_pem};
  // The fallback factory captures the executor and clock by value, because it may be called after
  // this function has returned.
  parts.ble_platform = options.ble_platform ? std::move(options.ble_platform) : BlePlatformFactory([executor, clock] {
    return mesh::ble::ble_system_platform(executor, clock);
  });
  parts.ble_peer_timeout = options.ble_peer_timeout;
  // Held by shared_ptr from the start, since the supervised tasks keep weak references to it.
  auto runtime = std::make_shared<Runtime>(std::move(parts));

  // 16-18: saved visibility, contacts, signaling.
  co_await restore_saved_visibility(runtime);
  // Skipped when signed out, where the token refresh could only answer that a sign-in is required.
  // Failures are not returned, so they do not stop the start.
  if (signed_in) co_await refresh_contacts_cache(runtime);
  // Comes after the saved visibility is restored, because the signaling config is built from the
  // current mode.
  co_await connect_signaling(runtime, std::move(*signaling_identity), std::move(access_token));

  // 19: the long-running tasks, in this order.
  spawn_discovery_forwarder(runtime);
  spawn_device_reaper(runtime);
  spawn_network_watcher(runtime);
  spawn_visibility_burst_timer(runtime);
  spawn_ble_task(runtime);
  co_return runtime;
}

}  // namespace orb::runtime
