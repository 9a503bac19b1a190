// What each server text means: replies by id, events, challenges, and the exact log
// line (or silence) for everything malformed.
#include "orb/mesh/signaling/inbound.h"

#include <gtest/gtest.h>

#include "orb/proto/json_reader.h"

namespace orb::mesh {
namespace {

using proto::JsonValue;

// The sixteen bytes run from 0x0a to 0x19 with none repeated, so a decoder that swapped or dropped
// a byte would give a different UUID.
const std::string kId = "0a0b0c0d-0e0f-1011-1213-141516171819";
// Dereferenced without a check, so kId has to stay a text that uuid_parse accepts. It also has to
// stay below kId, because namespace-scope variables in one file are initialised in the order they
// are written.
const proto::Uuid kUuid = *proto::uuid_parse(kId);

inbound::LogLine warn(std::string message, std::vector<std::pair<std::string, std::string>> fields = {}) {
  return {log::Level::Warn, std::move(message), std::move(fields)};
}

inbound::LogLine debug(std::string message, std::vector<std::pair<std::string, std::string>> fields = {}) {
  return {log::Level::Debug, std::move(message), std::move(fields)};
}

// The rows fix the order of the checks. A string "type" comes first: {"id":7} alone is a missing
// type, not a reply. Then a usable "id" makes the message a reply, even when its type is "signal".
// Only after that does the type decide, which is why pong with id -1, 7.5 or "7" is still a pong.
TEST(SignalingInbound, EachTextHasOneOutcome) {
  const struct {
    const char* name;
    // The base64 texts are chosen for their edges. "AQID" is bytes 1, 2, 3 and "BA==" is byte 4.
    // "AQI" has length 3 and lacks its padding. "AQJ=" has the right length, but its last
    // character leaves non-zero bits after the second byte, and strict decoding refuses that.
    std::string text;
    // Either a log line, a reply, an event, challenges or Nothing. Nothing means the message is
    // dropped in silence: a signal or peer_offline with a bad id gives no line, while a bad
    // pin_peer_joined or possession_challenge gives a warning.
    InboundOutcome outcome;
  } cases[] = {
      {"not JSON", "hello",
       warn("failed to parse server message",
            {{"error", proto::parse_json_value("hello").error().display()}})},
      {"no type", R"({"id":7})", warn("server message missing type field")},
      {"a type that is no string", R"({"type":7})", warn("server message missing type field")},
      {"not an object", R"([1,2])", warn("server message missing type field")},
      {"id 7 is a reply whatever its type", R"({"type":"signal","id":7,"from":")" + kId + R"("})",
       inbound::Reply{7, *proto::parse_json_value(R"({"type":"signal","id":7,"from":")" + kId + R"("})")}},
      {"id -1 is no request id", R"({"type":"pong","id":-1})", debug("received pong")},
      {"id 7.5 is no request id", R"({"type":"pong","id":7.5})", debug("received pong")},
      {"a string id is no request id", R"({"type":"pong","id":"7"})", debug("received pong")},
      {"error with its message", R"({"type":"error","message":"slow down"})",
       warn("server error", {{"error", "slow down"}})},
      {"error without one", R"({"type":"error"})", warn("server error", {{"error", "unknown error"}})},
      {"registered outside the registration wait", R"({"type":"registered"})",
       debug("unknown message type", {{"msg_type", "registered"}})},
      {"an unknown type", R"({"type":"shiny"})", debug("unknown message type", {{"msg_type", "shiny"}})},
      {"a signal", R"({"type":"signal","from":")" + kId + R"(","payload":{"a":[1]},"from_possession_proven":true})",
       inbound::Event{signaling_event::Signal{kUuid, *proto::parse_json_value(R"({"a":[1]})"), true}}},
      {"a signal proven only as a string", R"({"type":"signal","from":")" + kId + R"(","from_possession_proven":"true"})",
       inbound::Event{signaling_event::Signal{kUuid, JsonValue(), false}}},
      {"a signal from no UUID", R"({"type":"signal","from":"me","payload":1})", inbound::Nothing{}},
      {"a signal without from", R"({"type":"signal","payload":1})", inbound::Nothing{}},
      {"peer_offline", R"({"type":"peer_offline","device_id":")" + kId + R"("})",
       inbound::Event{signaling_event::PeerOffline{kUuid}}},
      {"peer_offline with a bad id", R"({"type":"peer_offline","device_id":"x"})", inbound::Nothing{}},
      {"peer_online that does not parse", R"({"type":"peer_online","device_id":5})", inbound::Nothing{}},
      {"pin_peer_joined without a peer", R"({"type":"pin_peer_joined"})",
       warn("failed to parse peer in pin_peer_joined", {{"error", "server error: missing device_id in peer"}})},
      {"possession_challenge", R"({"type":"possession_challenge","challenge":"AQID"})",
       inbound::PossessionChallenge{{1, 2, 3}}},
      {"possession_challenge that is no base64", R"({"type":"possession_challenge","challenge":"AQJ="})",
       warn("possession_challenge missing/invalid challenge field")},
      {"possession_challenge without one", R"({"type":"possession_challenge"})",
       warn("possession_challenge missing/invalid challenge field")},
      {"net_challenge keeps the elements that decode, in order",
       R"({"type":"net_challenge","challenges":["AQI",5,"AQID","BA=="]})",
       inbound::NetChallenges{{{1, 2, 3}, {4}}}},
      {"net_challenge with nothing usable", R"({"type":"net_challenge","challenges":["AQI",null]})",
       inbound::Nothing{}},
      {"net_challenge with an empty array", R"({"type":"net_challenge","challenges":[]})", inbound::Nothing{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole outcome is compared, so a row fails on the wrong kind as well as on a wrong level,
    // message or field. A failure does not stop the loop, and the trace names the row it came
    // from.
    EXPECT_EQ(signaling_decode_inbound(c.text), c.outcome);
  }
}

TEST(SignalingInbound, PeerOnlineAndPinPeerJoinedBecomeEvents) {
  auto online = signaling_decode_inbound(R"({"type":"peer_online","device_id":")" + kId +
                                         R"(","platform":"linux"})");
  // The pointer looks into `online`, and `peer` below looks into the same object, so `online` has
  // to outlive both. The fatal assertions stop the test before a null pointer is used.
  auto* event = std::get_if<inbound::Event>(&online);
  ASSERT_NE(event, nullptr);
  auto* peer = std::get_if<signaling_event::PeerOnline>(&event->event);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->peer.platform, "linux");
  // The text has no "available" member, so this checks that a peer counts as available unless told
  // otherwise.
  EXPECT_TRUE(peer->peer.available);

  auto joined = signaling_decode_inbound(R"({"type":"pin_peer_joined","peer":{"device_id":")" + kId +
                                         R"(","public_key":"AQID"}})");
  // From here `event` points into `joined` and no longer into `online`. Only the kind of event is
  // checked; how the peer's own members are read is tested with signaling_parse_pin_peer.
  event = std::get_if<inbound::Event>(&joined);
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(std::holds_alternative<signaling_event::PinPeerJoined>(event->event));
}

}  // namespace
}  // namespace orb::mesh
