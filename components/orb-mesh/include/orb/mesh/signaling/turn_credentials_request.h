// TURN credentials over signaling: parsing the server's "ice_servers" answer, the cache
// that spares the server repeated requests, and the pure rules of both. The cache runs
// on two clocks: a refusal is held for a while on the monotonic clock, credentials are
// valid until 300 s before the Unix time written at the start of their user name, read
// against the wall clock. Both clocks come from the client's environment.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <variant>

#include "orb/mesh/signaling/turn_credentials.h"
#include "orb/proto/json_value.h"
#include "orb/rt/clock.h"

namespace orb::mesh {

// How long before the expiry in the user name credentials stop being served from the
// cache.
inline constexpr std::chrono::seconds kTurnExpiryMargin{300};

// None when the value is not an array or no server has a user name, a credential and a
// usable turn: or turns: URL.
std::optional<TurnCredentials> signaling_parse_ice_servers(const proto::JsonValue& value);

// The end of validity of credentials whose user name is "{unix seconds}:...": the expiry
// minus the margin; none when the user name carries no such time (no colon, an empty or
// non-decimal prefix, an overflow).
std::optional<std::chrono::system_clock::time_point> turn_credentials_valid_until(
    std::string_view username);

namespace turn_cache {
struct NothingCached {
  bool operator==(const NothingCached&) const = default;
};
struct CachedRefusal {
  bool operator==(const CachedRefusal&) const = default;
};
}  // namespace turn_cache
using TurnCacheAnswer =
    std::variant<turn_cache::NothingCached, turn_cache::CachedRefusal, TurnCredentials>;

// Empty, Refused until a monotonic instant, or Valid until a wall-clock time. Not
// locked: the client holds it under its own mutex.
class TurnCache {
 public:
  TurnCacheAnswer get(rt::Clock::time_point now, std::chrono::system_clock::time_point wall_now);
  // Credentials become Valid when still before their end of validity, else Empty;
  // none becomes Refused for `refusal_hold`.
  void store(std::optional<TurnCredentials> credentials, rt::Clock::time_point now,
             std::chrono::system_clock::time_point wall_now, rt::Clock::duration refusal_hold);
  void clear() { state_ = Empty{}; }

 private:
  struct Empty {};
  struct Refused {
    rt::Clock::time_point until;
  };
  struct Valid {
    TurnCredentials credentials;
    std::chrono::system_clock::time_point valid_until;
  };
  std::variant<Empty, Refused, Valid> state_;
};

}  // namespace orb::mesh
