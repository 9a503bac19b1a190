// TURN credentials from "ice_servers", and the cache on its two clocks.
#include "orb/mesh/signaling/turn_credentials_request.h"

#include <gtest/gtest.h>

#include "orb/proto/json_reader.h"

namespace orb::mesh {
namespace {

using namespace std::chrono_literals;
using Wall = std::chrono::system_clock;

// A bad text is recorded as a failure and the test goes on with a default value, so one mistyped
// row does not hide the results of the others.
proto::JsonValue parsed(std::string_view text) {
  auto value = proto::parse_json_value(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : proto::JsonValue();
}

TEST(TurnIceServers, ChoosesTheServerAndUrl) {
  const std::string stun_only = R"({"urls":["stun:stun.example.test:3478?x=1"]})";
  const struct {
    const char* name;
    std::string text;
    // Empty when no entry gives a usable TURN server, even if a STUN address was found. An entry
    // whose user name is not a string is passed over and the next one is tried.
    std::optional<TurnCredentials> credentials;
  } cases[] = {
      {"a plain turn: wins over an earlier turns:",
       "[" + stun_only +
           R"(,{"username":"u","credential":"c","urls":["turns:a.example.test:5349?transport=tcp","turn:10.0.0.2:3478?transport=udp"]}])",
       TurnCredentials{"10.0.0.2:3478", "u", "c", "stun.example.test:3478", std::nullopt}},
      {"turns: alone gives TLS with its host",
       "[" + stun_only + R"(,{"username":"u","credential":"c","urls":["turns:a.example.test:5349?transport=tcp"]}])",
       TurnCredentials{"a.example.test:5349", "u", "c", "stun.example.test:3478", "a.example.test"}},
      {"a numeric user name skips the server",
       R"([{"username":5,"credential":"c","urls":["turn:1.1.1.1:1"]},{"username":"v","credential":"d","urls":["turn:2.2.2.2:2"]}])",
       TurnCredentials{"2.2.2.2:2", "v", "d", std::nullopt, std::nullopt}},
      {"urls as one string gives no URLs", R"([{"username":"u","credential":"c","urls":"turn:1.1.1.1:1"}])",
       std::nullopt},
      {"schemes are case-sensitive", R"([{"username":"u","credential":"c","urls":["TURN:1.1.1.1:1"]}])",
       std::nullopt},
      {"stun only", "[" + stun_only + "]", std::nullopt},
      {"an empty array", "[]", std::nullopt},
      {"not an array", R"({"urls":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signaling_parse_ice_servers(parsed(c.text)), c.credentials);
  }
}

// The number before the colon is the expiry, and credentials stop being valid 300 seconds earlier:
// "1000:device" gives 700. With 299 the result would fall below zero, so there is none. A plus
// sign is accepted; a minus sign, a missing colon, a stray letter or a number too large for 64
// bits is not.
TEST(TurnCache, ValidityComesFromTheUserName) {
  const struct {
    const char* username;
    std::optional<std::int64_t> valid_until;  // Unix seconds
  } cases[] = {
      {"1000:device", 700},
      {"+1000:device", 700},
      {"-1000:device", std::nullopt},
      {":device", std::nullopt},
      {"+:device", std::nullopt},
      {"1000", std::nullopt},
      {"10a0:device", std::nullopt},
      {"99999999999999999999999:device", std::nullopt},
      {"299:device", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.username);
    const auto until = turn_credentials_valid_until(c.username);
    // Fatal, so that an unexpected value or a missing one stops the test before the expected time
    // is read.
    ASSERT_EQ(until.has_value(), c.valid_until.has_value());
    if (until) {
      EXPECT_EQ(until->time_since_epoch(), std::chrono::seconds(*c.valid_until));
    }
  }
}

TEST(TurnCache, HoldsCredentialsOnTheWallClockAndRefusalsOnTheMonotonicOne) {
  // The two clocks are passed in separately, so each can be moved alone to show which one a cached
  // answer depends on.
  const rt::Clock::time_point start{};
  const Wall::time_point wall_start{std::chrono::seconds(10'000)};
  // Valid until 20000 - 300 = 19700, which is 9700 seconds after wall_start.
  const TurnCredentials lasting{"1.1.1.1:1", "20000:d", "c", std::nullopt, std::nullopt};
  // Valid until 10200 - 300 = 9900, which is already past at wall_start.
  const TurnCredentials expiring{"1.1.1.1:1", "10200:d", "c", std::nullopt, std::nullopt};
  const TurnCredentials timeless{"1.1.1.1:1", "user", "c", std::nullopt, std::nullopt};

  TurnCache cache;
  EXPECT_EQ(cache.get(start, wall_start), TurnCacheAnswer(turn_cache::NothingCached{}));
  cache.store(lasting, start, wall_start, 600s);
  // The monotonic clock is far beyond the 600 seconds given to store, yet the credentials are
  // returned: that limit is for refusals. The next line shows that the end itself, 9700, is
  // already too late.
  EXPECT_EQ(cache.get(start + 100000s, wall_start + 9699s), TurnCacheAnswer(lasting));
  EXPECT_EQ(cache.get(start, wall_start + 9700s), TurnCacheAnswer(turn_cache::NothingCached{}));
  // Dropped lazily: the next look finds nothing either.
  EXPECT_EQ(cache.get(start, wall_start), TurnCacheAnswer(turn_cache::NothingCached{}));

  cache.store(expiring, start, wall_start, 600s);  // within 300 s of its expiry
  EXPECT_EQ(cache.get(start, wall_start), TurnCacheAnswer(turn_cache::NothingCached{}));
  // Without an expiry in the user name nothing can say how long the credentials last, so they are
  // not served from the cache. The answer is NothingCached and not a refusal.
  cache.store(timeless, start, wall_start, 600s);
  EXPECT_EQ(cache.get(start, wall_start), TurnCacheAnswer(turn_cache::NothingCached{}));

  // Storing no credentials records a refusal, which is kept for 600 seconds of the monotonic
  // clock. It still holds at 599 with the wall clock moved far ahead, and is gone at exactly 600.
  cache.store(std::nullopt, start, wall_start, 600s);
  EXPECT_EQ(cache.get(start + 599s, wall_start + 100000s), TurnCacheAnswer(turn_cache::CachedRefusal{}));
  EXPECT_EQ(cache.get(start + 600s, wall_start), TurnCacheAnswer(turn_cache::NothingCached{}));

  // Stored again so that clear() has valid credentials to remove; at these times they would
  // otherwise be returned.
  cache.store(lasting, start, wall_start, 600s);
  cache.clear();
  EXPECT_EQ(cache.get(start, wall_start), TurnCacheAnswer(turn_cache::NothingCached{}));
}

}  // namespace
}  // namespace orb::mesh
