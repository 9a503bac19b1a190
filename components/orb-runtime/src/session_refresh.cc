// Session refresh rules, the clean-up after a rejection, and the contacts refresh.
#include "orb/runtime/session_refresh.h"

#include "orb/identity/account_session.h"
#include "orb/log/log.h"
#include "orb/proto/ipc_response.h"
#include "orb/rt/task_handle.h"
#include "orb/runtime/device_list.h"
#include "orb/runtime/failure_recording.h"
#include "orb/runtime/runtime.h"
#include "orb/runtime/signaling_connection.h"

namespace orb::runtime {
namespace {

// The one-shot reconnect after a rejected session; it owns the clean-up's reference.
boost::asio::awaitable<void> signaling_reconnect(std::shared_ptr<Runtime> runtime) {
  co_await signaling_connect_and_register(std::move(runtime), std::nullopt);
}

}  // namespace

void session_set_tokens_in_memory(identity::AuthTokens& session, std::string access_token,
                                  std::string refresh_token) {
  session.access_token = std::move(access_token);
  session.refresh_token = std::move(refresh_token);
}

boost::asio::awaitable<tl::expected<std::string, proto::IpcResponse>> refresh_session_tokens(
    std::shared_ptr<Runtime> runtime) {
  std::optional<account::AccountError> failure;
  {
    auto session = co_await runtime->session.lock();
    if (!session->has_value())
      co_return tl::unexpected(proto::ipc_error_response("sign-in required"));
    auto refreshed = co_await account::account_refresh_tokens(runtime->account, (*session)->refresh_token);
    if (refreshed) {
      const auto& tokens = **session;
      auto saved = runtime->with_identity_store([&](identity::IdentityStore& store) {
        return identity::identity_store_save_tokens(store, refreshed->access_token,
                                                    refreshed->refresh_token, tokens.user_email,
                                                    tokens.user_id);
      });
      if (!saved) {
        log::warn(kRuntimeLogTarget, "refreshed tokens could not be saved locally",
                  {{"error", saved.error().display()}});
      }
      auto access = refreshed->access_token;
      session_set_tokens_in_memory(**session, std::move(refreshed->access_token),
                                   std::move(refreshed->refresh_token));
      co_return access;
    }
    failure = std::move(refreshed.error());
    if (failure->is_rejection()) {
      session->reset();
      auto cleared = runtime->with_identity_store([](identity::IdentityStore& store) {
        return identity::identity_store_clear_tokens(store);
      });
      if (!cleared) {
        log::warn(kRuntimeLogTarget, "stored session could not be cleared",
                  {{"error", cleared.error().display()}});
      }
    }
  }
  // The session lock is released: recording the failure reads the session itself.
  if (failure->is_rejection()) {
    auto reply = co_await record_failure_from_error_async(
        runtime, "session expired, sign in again", error_chain(*failure),
        proto::ErrorCode::AuthTokenExpired, std::nullopt);
    runtime_spawn(*runtime, session_rejected_cleanup(runtime));
    co_return tl::unexpected(std::move(reply));
  }
  log::warn(kRuntimeLogTarget, "token refresh failed (transient), keeping session",
            {{"error", failure->display()}});
  co_return tl::unexpected(
      proto::ipc_error_response("could not refresh session: " + failure->display()));
}

boost::asio::awaitable<void> session_rejected_cleanup(std::shared_ptr<Runtime> runtime) {
  {
    auto contacts = co_await runtime->contacts_cache.write();
    contacts->clear();
  }
  {
    auto remote = co_await runtime->remote_devices.write();
    for (auto& [id, device] : *remote)
      device.own_device = false;
  }
  {
    auto local = co_await runtime->local_devices.write();
    for (auto& [id, device] : *local)
      device.own_device = false;
  }
  const auto devices = co_await runtime_device_list(runtime);
  for (const auto& device : devices) {
    runtime->events.send(proto::ipc_event::DeviceFound{ipc_device_from_record(device)});
  }
  runtime_spawn(*runtime, signaling_reconnect(runtime));
}

boost::asio::awaitable<void> refresh_then_reconnect(std::shared_ptr<Runtime> runtime) {
  auto refreshed = co_await refresh_session_tokens(runtime);
  std::optional<std::string> token;
  if (refreshed) token = std::move(*refreshed);
  co_await signaling_connect_and_register(std::move(runtime), std::move(token));
}

boost::asio::awaitable<void> refresh_contacts_cache(std::shared_ptr<Runtime> runtime) {
  auto refreshed = co_await refresh_session_tokens(runtime);
  if (!refreshed) co_return;
  auto contacts = co_await account::account_list_contacts(runtime->account, std::move(*refreshed));
  if (!contacts) {
    log::warn(kRuntimeLogTarget, "failed to refresh contacts cache",
              {{"error", contacts.error().display()}});
    co_return;
  }
  auto cache = co_await runtime->contacts_cache.write();
  cache->clear();
  for (const auto& contact : *contacts)
    cache->insert_or_assign(contact.contact_user_id, contact.auto_trust);
}

}  // namespace orb::runtime
