// TURN credentials: the ICE-server parser, the cache, and the two ways of asking.
#include "orb/mesh/signaling/turn_credentials_request.h"

#include <charconv>
#include <limits>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/mesh/signaling/client.h"

namespace orb::mesh {
namespace {

using proto::JsonValue;

// Obtains TURN relay credentials over the signaling session and remembers the outcome for later
// callers. signaling_request_turn consults the cache first, then waits for a possession-proven
// session, sends request_turn and hands the parsed ice_servers to the cache. TurnCache holds one
// state at a time: nothing, a refusal held for a while, or credentials usable until the expiry
// read from their username. The QUIC fetch is built on that request and passes a successful result
// to its callbacks. A result holding nullopt means no relay is available, while an error means the
// request itself failed.
constexpr std::string_view kNoProofReason =
    "no possession-proven signaling session (this device's proof did not go out in time)";

// The URL after `scheme`, cut before its first "?", when the element is such a URL.
std::optional<std::string> url_after(const JsonValue& element, std::string_view scheme) {
  const auto* text = element.as_string();
  // The colon in the scheme keeps the kinds apart: "turn:" does not match "turns:host", nor does
  // "stun:" match "stuns:host".
  if (text == nullptr || !text->starts_with(scheme)) {
    return std::nullopt;
  }
  const std::string_view rest = std::string_view(*text).substr(scheme.size());
  // With no "?" find gives npos and substr keeps the whole rest. For
  // "turn:host:3478?transport=udp" the result is "host:3478".
  return std::string(rest.substr(0, rest.find('?')));
}

const JsonValue::Array* urls_of(const JsonValue& server) {
  const auto* urls = server.find("urls");
  return urls == nullptr ? nullptr : urls->as_array();
}

}  // namespace

std::optional<TurnCredentials> signaling_parse_ice_servers(const proto::JsonValue& value) {
  const auto* servers = value.as_array();
  if (servers == nullptr) return std::nullopt;
  std::optional<std::string> stun;
  // The STUN server is sought across the whole list first, since an entry without a username can
  // supply it for a relay listed elsewhere.
  for (const auto& server : *servers) {
    const auto* urls = urls_of(server);
    if (urls == nullptr) continue;
    for (const auto& element : *urls) {
      if (auto found = url_after(element, "stun:")) {
        stun = std::move(found);
        break;
      }
    }
    if (stun) break;
  }
  for (const auto& server : *servers) {
    const auto* username = server.find("username");
    const auto* credential = server.find("credential");
    const auto* urls = urls_of(server);
    // An entry counts as a relay only when username and credential are both strings and urls is an
    // array; otherwise the next entry is tried.
    if (username == nullptr || !username->as_string() || credential == nullptr ||
        !credential->as_string() || urls == nullptr) {
      continue;
    }
    std::optional<std::string> plain;
    std::optional<std::string> tls;
    for (const auto& element : *urls) {
      if (!plain) plain = url_after(element, "turn:");
      if (!tls) tls = url_after(element, "turns:");
    }
    if (!plain && !tls) continue;
    TurnCredentials credentials;
    credentials.username = *username->as_string();
    credentials.credential = *credential->as_string();
    credentials.stun_server = stun;
    // A "turn:" URL wins over a "turns:" one whatever their order in the list, and tls_server_name
    // is then left at its default.
    if (plain) {
      credentials.turn_server = std::move(*plain);
    } else {
      credentials.turn_server = std::move(*tls);
      // The server name is the address without its port: "host:5349" gives "host". Without a colon
      // rfind gives npos and the whole text is kept.
      const auto colon = credentials.turn_server.rfind(':');
      credentials.tls_server_name = credentials.turn_server.substr(0, colon);
    }
    return credentials;
  }
  return std::nullopt;
}

// Reads the leading number of the username as Unix seconds and subtracts kTurnExpiryMargin, so
// "1700000000:abc" is valid until that margin before second 1700000000. A missing colon, an empty
// or non-numeric prefix, or a value out of range gives nullopt, and store() then leaves the
// credentials uncached.
std::optional<std::chrono::system_clock::time_point> turn_credentials_valid_until(
    std::string_view username) {
  const auto colon = username.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view prefix = username.substr(0, colon);
  // from_chars accepts no plus sign, so one is removed here; a second one, or a minus, still makes
  // the parse fail.
  if (prefix.starts_with('+')) prefix.remove_prefix(1);
  if (prefix.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), seconds);
  // The end check rejects trailing characters, as in "12x", which from_chars would otherwise read
  // as 12.
  if (error != std::errc() || end != prefix.data() + prefix.size()) return std::nullopt;
  // The time point counts in the system clock's unit; the expiry must fit it.
  using Duration = std::chrono::system_clock::duration;
  const auto max_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  // Checked before the conversion, which could overflow otherwise: with a 64-bit nanosecond clock
  // the limit is 9223372036 seconds.
  if (seconds > static_cast<std::uint64_t>(max_seconds)) return std::nullopt;
  const auto expiry = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<Duration>(std::chrono::seconds(static_cast<std::int64_t>(seconds))));
  // Keeps the subtraction below from giving a time before the epoch.
  if (expiry.time_since_epoch() < kTurnExpiryMargin) return std::nullopt;
  return expiry - kTurnExpiryMargin;
}

// A refusal is timed on rt::Clock, credentials on the system clock, because their expiry is a
// calendar time. Both limits are exclusive: at the exact instant the entry is dropped and the
// caller gets NothingCached.
TurnCacheAnswer TurnCache::get(rt::Clock::time_point now,
                               std::chrono::system_clock::time_point wall_now) {
  if (const auto* refused = std::get_if<Refused>(&state_)) {
    if (now < refused->until) return turn_cache::CachedRefusal{};
    state_ = Empty{};
  } else if (const auto* valid = std::get_if<Valid>(&state_)) {
    if (wall_now < valid->valid_until) return valid->credentials;
    state_ = Empty{};
  }
  return turn_cache::NothingCached{};
}

// Replaces whatever was held. A nullopt starts a refusal lasting refusal_hold; credentials whose
// expiry is unreadable or already within the margin leave the cache empty, so the next get()
// reports NothingCached.
void TurnCache::store(std::optional<TurnCredentials> credentials, rt::Clock::time_point now,
                      std::chrono::system_clock::time_point wall_now,
                      rt::Clock::duration refusal_hold) {
  if (!credentials) {
    state_ = Refused{now + refusal_hold};
    return;
  }
  const auto valid_until = turn_credentials_valid_until(credentials->username);
  if (valid_until && wall_now < *valid_until) {
    state_ = Valid{std::move(*credentials), *valid_until};
  } else {
    state_ = Empty{};
  }
}

boost::asio::awaitable<tl::expected<std::optional<TurnCredentials>, MeshError>>
signaling_request_turn(std::shared_ptr<SignalingShared> shared) {
  using Result = tl::expected<std::optional<TurnCredentials>, MeshError>;
  auto cached = shared->turn_cache_get();
  if (auto* credentials = std::get_if<TurnCredentials>(&cached)) co_return Result(std::move(*credentials));
  if (std::holds_alternative<turn_cache::CachedRefusal>(cached)) co_return Result(std::nullopt);
  // Nothing is stored on this path, so a later call can ask as soon as the session is proven.
  if (!co_await signaling_wait_possession_proven(shared, shared->timings().turn_possession_wait)) {
    shared->set_relay_denial_reason(std::string(kNoProofReason));
    log::debug(kSignalingLogTarget, "request_turn: no possession-proven session to ask on");
    co_return Result(std::nullopt);
  }
  JsonValue::Object message;
  message.emplace("type", "request_turn");
  auto reply = co_await signaling_request(shared, std::move(message));
  if (!reply) {
    // An error reported by the server counts as a refusal: its detail becomes the denial reason
    // and the caller sees no relay rather than a failure. Other kinds are passed on as errors.
    if (reply.error().kind() == MeshError::Kind::ServerError) {
      shared->set_relay_denial_reason(reply.error().detail());
      co_return Result(std::nullopt);
    }
    co_return tl::unexpected(reply.error());
  }
  // The server has answered, so an earlier reason no longer holds. A reply without a usable relay
  // thus yields nullopt with no reason set.
  shared->set_relay_denial_reason(std::nullopt);
  const auto* servers = reply->find("ice_servers");
  auto credentials = servers == nullptr ? std::nullopt : signaling_parse_ice_servers(*servers);
  shared->turn_cache_store(credentials);
  co_return Result(std::move(credentials));
}

boost::asio::awaitable<void> signaling_fetch_turn_for_quic(std::shared_ptr<SignalingShared> shared,
                                                           IceConfigSetter set_ice_config,
                                                           std::function<void()> warm,
                                                           std::string_view log_target) {
  // 31,536,000 seconds is 365 days, so this in effect waits for the proof. The outcome is not
  // examined because signaling_request_turn makes its own check before asking.
  co_await signaling_wait_possession_proven(shared, std::chrono::seconds(31'536'000));
  const std::string target(log_target);
  auto result = co_await signaling_request_turn(shared);
  if (!result) {
    log::debug(target, "could not fetch a TURN config for QUIC candidate gathering",
               {{"error", result.error().display()}});
    co_return;
  }
  if (!*result) {
    const auto reason = shared->relay_denial_reason();
    if (reason) {
      log::debug(target, "no TURN config; QUIC candidates will be host-only", {{"reason", *reason}});
    } else {
      log::debug(target, "no TURN config; QUIC candidates will be host-only");
    }
    co_return;
  }
  log::debug(target, "TURN relay available for QUIC candidate gathering",
             {{"relay", (*result)->turn_server}});
  // The configuration is handed over before warm runs, so it has been delivered by then. Either
  // callback may be empty, and calling an empty std::function would throw.
  if (set_ice_config) set_ice_config(**result);
  if (warm) warm();
}

}  // namespace orb::mesh
