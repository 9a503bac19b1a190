// Deciding what a server text means.
#include "orb/mesh/signaling/inbound.h"

#include <cmath>

#include "orb/mesh/net/log_targets.h"
#include "orb/proto/base64.h"
#include "orb/proto/json_reader.h"

namespace orb::mesh {
namespace {

using proto::JsonValue;

inbound::LogLine line(log::Level level, std::string message,
                      std::vector<std::pair<std::string, std::string>> fields = {}) {
  return inbound::LogLine{level, std::move(message), std::move(fields)};
}

// Only a JSON integer that fits 64 bits unsigned is a request id; the reader keeps
// negative integers signed and fractions as doubles, so neither qualifies.
std::optional<std::uint64_t> request_id(const JsonValue& message) {
  // A message whose id does not qualify is treated as having none: {"id": 7} is a reply to request
  // 7, while {"id": "7"} or {"id": -7} goes on to be judged by its type.
  const auto* id = message.find("id");
  if (id == nullptr) return std::nullopt;
  if (const auto* value = id->as_uint()) return *value;
  return std::nullopt;
}

// An absent member, a member that is not a string and text that does not decode all give nullopt,
// so callers can tell usable from unusable but not why.
std::optional<std::vector<std::uint8_t>> base64_member(const JsonValue& message,
                                                       std::string_view name) {
  const auto* member = message.find(name);
  const auto* text = member == nullptr ? nullptr : member->as_string();
  if (text == nullptr) return std::nullopt;
  auto bytes = proto::base64_standard_decode(*text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The sender's id is the one required member; without it the message yields Nothing and leaves no
// log line. The payload is passed on without looking at its shape, and a signal without one keeps
// the field's default.
InboundOutcome decode_signal(const JsonValue& message) {
  auto from = signaling_uuid_member(message, "from");
  if (!from) return inbound::Nothing{};
  signaling_event::Signal signal;
  signal.from = *from;
  if (const auto* payload = message.find("payload")) signal.payload = *payload;
  const auto* proven = message.find("from_possession_proven");
  // Anything but a JSON true counts as unproven, including an absent member or the string "true",
  // so a malformed message cannot raise the flag.
  signal.from_possession_proven = proven != nullptr && proven->as_bool() && *proven->as_bool();
  return inbound::Event{std::move(signal)};
}

// Bad entries are skipped instead of failing the whole list, and the order of the rest is kept,
// which matters because net_observe pairs challenges with addresses by position. For example
// ["AQ==", 5, "!!"] gives one challenge holding the single byte 1.
InboundOutcome decode_net_challenge(const JsonValue& message) {
  const auto* member = message.find("challenges");
  const auto* list = member == nullptr ? nullptr : member->as_array();
  if (list == nullptr) return inbound::Nothing{};
  inbound::NetChallenges found;
  for (const auto& element : *list) {
    const auto* text = element.as_string();
    if (text == nullptr) continue;
    if (auto bytes = proto::base64_standard_decode(*text)) found.challenges.push_back(std::move(*bytes));
  }
  if (found.challenges.empty()) return inbound::Nothing{};
  return found;
}

// Malformed messages are treated in two ways: signal, peer_online, peer_offline and net_challenge
// end as Nothing, while pin_peer_joined and possession_challenge give a warning line. Keep that
// difference in mind when looking for a message that seems to have vanished.
InboundOutcome decode_by_type(const std::string& type, JsonValue& message) {
  if (type == "pong") return line(log::Level::Debug, "received pong");
  if (type == "error") {
    const auto* text = message.find("message");
    const auto* shown = text == nullptr ? nullptr : text->as_string();
    return line(log::Level::Warn, "server error",
                {{"error", shown == nullptr ? std::string("unknown error") : *shown}});
  }
  if (type == "signal") return decode_signal(message);
  if (type == "peer_online") {
    auto peer = signaling_parse_peer_online(message);
    if (!peer) return inbound::Nothing{};
    return inbound::Event{signaling_event::PeerOnline{std::move(*peer)}};
  }
  if (type == "peer_offline") {
    auto id = signaling_uuid_member(message, "device_id");
    if (!id) return inbound::Nothing{};
    return inbound::Event{signaling_event::PeerOffline{*id}};
  }
  if (type == "net_challenge") return decode_net_challenge(message);
  if (type == "pin_peer_joined") {
    const auto* member = message.find("peer");
    // An absent peer is replaced by a default value, so that case is reported through the parser's
    // own error instead of needing a branch here.
    auto peer = signaling_parse_pin_peer(member == nullptr ? JsonValue() : *member);
    if (!peer) {
      return line(log::Level::Warn, "failed to parse peer in pin_peer_joined",
                  {{"error", peer.error().display()}});
    }
    return inbound::Event{signaling_event::PinPeerJoined{std::move(*peer)}};
  }
  if (type == "possession_challenge") {
    auto challenge = base64_member(message, "challenge");
    if (!challenge) return line(log::Level::Warn, "possession_challenge missing/invalid challenge field");
    return inbound::PossessionChallenge{std::move(*challenge)};
  }
  // A repeated "registered" text also ends here once the session is running, because the
  // acknowledgement is recognised in the session's registration wait and not in this list.
  return line(log::Level::Debug, "unknown message type", {{"msg_type", type}});
}

}  // namespace

// Classifies without side effects: even a log line is returned as a value for the caller to emit.
// The checks run in a fixed order, first valid JSON, then a string type, then the id, so a message
// with an id but no type is a warning and not a reply.
InboundOutcome signaling_decode_inbound(std::string_view text) {
  auto parsed = proto::parse_json_value(text);
  if (!parsed) {
    return line(log::Level::Warn, "failed to parse server message",
                {{"error", parsed.error().display()}});
  }
  JsonValue& message = *parsed;
  const auto* type_member = message.find("type");
  const auto* type = type_member == nullptr ? nullptr : type_member->as_string();
  if (type == nullptr) return line(log::Level::Warn, "server message missing type field");
  // The id outranks the type: {"type": "pong", "id": 7} becomes the reply to request 7 and never
  // reaches the pong branch. The whole message is moved into the reply, which ends the use of the
  // type pointer into it.
  if (auto id = request_id(message)) return inbound::Reply{*id, std::move(message)};
  const std::string type_text = *type;
  return decode_by_type(type_text, message);
}

// Decoding returns lines and does not write them, so a LogLine outcome that is not passed here is
// lost.
void signaling_emit_log_line(const inbound::LogLine& line) {
  std::vector<log::Field> fields;
  fields.reserve(line.fields.size());
  for (const auto& [name, value] : line.fields) fields.push_back({name, value});
  log::emit(line.level, kSignalingLogTarget, line.message, fields);
}

}  // namespace orb::mesh
