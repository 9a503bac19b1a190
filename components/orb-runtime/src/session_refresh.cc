// Session refresh rules, the clean-up after a rejection, and the contacts refresh.
#include "orb/runtime/session_refresh.h"

#include <algorithm>

#include "orb/identity/account_session.h"
#include "orb/log/log.h"
#include "orb/proto/ipc_response.h"
#include "orb/proto/json_reader.h"
#include "orb/proto/json_value.h"
#include "orb/rt/task_handle.h"
#include "orb/runtime/device_list.h"
#include "orb/runtime/failure_recording.h"
#include "orb/runtime/runtime.h"
#include "orb/runtime/signaling_connection.h"

namespace orb::runtime {
namespace {

// The one-shot reconnect after a rejected session; it owns the clean-up's reference.
boost::asio::awaitable<void> signaling_reconnect(std::shared_ptr<Runtime> runtime) {
  // Passes no token, because the session has just been dropped.
  co_await signaling_connect_and_register(std::move(runtime), std::nullopt);
}

// The standard base64 alphabet after "-" and "_" became "+" and "/", without padding: a
// "=" or a last character with bits left over does not decode.
std::optional<std::string> base64url_unpadded_decode(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  // Four characters carry three bytes. One character left over holds 6 bits, too few for a byte,
  // so such a length cannot be valid.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const int value = value_of(c);
    if (value < 0) return std::nullopt;
    // Bits already written out stay above the low count bits and are shifted off the top in time;
    // unsigned arithmetic makes that harmless. For "TWE" the values 19, 22 and 4 give the bytes 77
    // and 97, "Ma", with two zero bits left.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  // Refuses a second spelling of the same bytes: "TWF" would also give "Ma" but leaves the bits
  // 01.
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

// Replaces the two tokens and leaves the user's email and id as they are. Nothing is written to
// the store here.
void session_set_tokens_in_memory(identity::AuthTokens& session, std::string access_token,
                                  std::string refresh_token) {
  session.access_token = std::move(access_token);
  session.refresh_token = std::move(refresh_token);
}

// Reads the exp claim from the middle part of a three-part token. The signature is not checked, so
// the value suits deciding when to refresh, not whether to accept a token. Anything unreadable
// gives nullopt.
std::optional<std::uint64_t> access_token_expiry(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  // Exactly two dots are required; a third one makes the token unreadable.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  // In "aa.bbb.c" the dots are at 2 and 6, so three characters are taken from position 3.
  auto payload = base64url_unpadded_decode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto claims = proto::parse_json_value(*payload);
  if (!claims || !claims->is_object()) return std::nullopt;
  const proto::JsonValue* exp = claims->find("exp");
  if (exp == nullptr) return std::nullopt;
  // Non-negative integers are held unsigned; a negative one, a fraction or a number
  // beyond 2^64-1 is held otherwise.
  const std::uint64_t* seconds = exp->as_uint();
  if (seconds == nullptr) return std::nullopt;
  return *seconds;
}

// Returns an access token with enough life left, refreshing it when needed, or an error response
// ready for the client. A rejection also drops the session and starts the clean-up; a transient
// failure keeps the session.
boost::asio::awaitable<tl::expected<std::string, proto::IpcResponse>> refresh_session_tokens(
    std::shared_ptr<Runtime> runtime) {
  std::optional<account::AccountError> failure;
  {
    // Held across the network call on purpose: a second caller waits and then finds the new token,
    // instead of sending the same refresh token again.
    auto session = co_await runtime->session.lock();
    if (!session->has_value())
      co_return tl::unexpected(proto::ipc_error_response("sign-in required"));
    // A token whose expiry cannot be read skips the shortcut and is refreshed.
    if (const auto expiry = access_token_expiry((*session)->access_token)) {
      // A clock before 1970 gives a negative number, which would become huge once cast to
      // unsigned.
      const std::int64_t now = std::max<std::int64_t>(runtime->wall_clock(), 0);
      // The margin is added to now, since taking it from a small expiry would wrap. The test is
      // strict: at time 1000, a token that expires at exactly 1000 plus the margin is refreshed.
      if (static_cast<std::uint64_t>(now) + kAccessTokenMarginSeconds < *expiry) {
        co_return (*session)->access_token;
      }
    }
    auto refreshed =
        co_await account::account_refresh_tokens(runtime->account, (*session)->refresh_token);
    if (refreshed) {
      session_set_tokens_in_memory(**session, std::move(refreshed->access_token),
                                   std::move(refreshed->refresh_token));
      // Refers to the session just updated, so the store receives the new tokens.
      const auto& tokens = **session;
      auto saved = runtime->with_identity_store([&](identity::IdentityStore& store) {
        return identity::identity_store_save_tokens(store, tokens.access_token,
                                                    tokens.refresh_token, tokens.user_email,
                                                    tokens.user_id);
      });
      // Only logged, because the new tokens are already in memory and serve this process.
      if (!saved) {
        log::warn(kRuntimeLogTarget, "failed to persist refreshed tokens",
                  {{"error", saved.error().display()}});
      }
      co_return tokens.access_token;
    }
    // Moved to the outer variable because the text is needed again after the lock is released.
    failure = std::move(refreshed.error());
    if (!failure->is_rejection()) {
      log::warn(kRuntimeLogTarget, "token refresh failed (transient), keeping session",
                {{"error", failure->display()}});
      co_return tl::unexpected(
          proto::ipc_error_response("could not refresh session: " + failure->display()));
    }
    log::warn(kRuntimeLogTarget, "refresh rejected, clearing session",
              {{"error", failure->display()}});
    // Cleared under the same lock, so a caller waiting for it finds no session and gets the
    // sign-in error without another request.
    session->reset();
    auto cleared = runtime->with_identity_store(
        [](identity::IdentityStore& store) { return identity::identity_store_clear_tokens(store); });
    if (!cleared) {
      log::warn(kRuntimeLogTarget, "failed to clear auth tokens after refresh rejection",
                {{"error", cleared.error().display()}});
    }
  }
  // The session lock is released: the clean-up runs on its own, and recording the
  // failure reads the session itself.
  runtime_spawn(*runtime, session_rejected_cleanup(runtime));
  auto reply = co_await record_failure_from_error_async(
      runtime, "session expired, sign in again", error_chain(*failure),
      proto::ErrorCode::AuthTokenExpired, std::nullopt);
  co_return tl::unexpected(std::move(reply));
}

// Removes what depended on the session: cached contacts and the own-device marks. It then
// announces the devices again and reconnects. Each guard is released before the next lock is
// taken.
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
  // Built after the marks are cleared, so the events sent below do not rest on the old state.
  const auto devices = co_await runtime_device_list(runtime);
  for (const auto& device : devices) {
    runtime->events.send(proto::ipc_event::DeviceFound{ipc_device_from_record(device)});
  }
  // Spawned as a task of its own, so the clean-up does not wait for the connection.
  runtime_spawn(*runtime, signaling_reconnect(runtime));
}

// A failed refresh does not prevent the reconnect; the connection is then made without a token.
boost::asio::awaitable<void> refresh_then_reconnect(std::shared_ptr<Runtime> runtime) {
  auto refreshed = co_await refresh_session_tokens(runtime);
  std::optional<std::string> token;
  if (refreshed) token = std::move(*refreshed);
  co_await signaling_connect_and_register(std::move(runtime), std::move(token));
}

boost::asio::awaitable<void> refresh_contacts_cache(std::shared_ptr<Runtime> runtime) {
  auto refreshed = co_await refresh_session_tokens(runtime);
  // Not logged here, as refresh_session_tokens has already logged failed refreshes, and being
  // signed out is no fault.
  if (!refreshed) co_return;
  auto contacts = co_await account::account_list_contacts(runtime->account, std::move(*refreshed));
  // The list is fetched before the cache is touched, so a failed request leaves the old contacts
  // in place.
  if (!contacts) {
    log::warn(kRuntimeLogTarget, "failed to refresh contacts cache",
              {{"error", contacts.error().display()}});
    co_return;
  }
  // One write lock covers both clearing and filling, so readers do not see a half-filled cache.
  auto cache = co_await runtime->contacts_cache.write();
  // Emptied first so that contacts removed on the server disappear; if an id occurs twice in the
  // list, the later entry wins.
  cache->clear();
  for (const auto& contact : *contacts)
    cache->insert_or_assign(contact.contact_user_id, contact.auto_trust);
}

}  // namespace orb::runtime
