// What one text frame from the signaling server means, decided without any state: a
// reply to a waiting request, an event for the subscribers, a possession challenge to
// sign, network-observation challenges to probe with, a line for the log, or nothing
// (a message that is dropped without a word). The session loop acts on the outcome;
// the decoder never fails and never throws, whatever the text holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orb/log/log.h"
#include "orb/mesh/signaling/messages.h"
#include "orb/proto/json_value.h"

namespace orb::mesh {

namespace inbound {
// Any message with a string "type" and a non-negative integer "id".
struct Reply {
  std::uint64_t id;
  proto::JsonValue message;
  bool operator==(const Reply&) const = default;
};
struct Event {
  SignalingEvent event;
  bool operator==(const Event&) const = default;
};
struct PossessionChallenge {
  std::vector<std::uint8_t> challenge;
  bool operator==(const PossessionChallenge&) const = default;
};
// At least one challenge, in array order.
struct NetChallenges {
  std::vector<std::vector<std::uint8_t>> challenges;
  bool operator==(const NetChallenges&) const = default;
};
struct LogLine {
  log::Level level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  bool operator==(const LogLine&) const = default;
};
struct Nothing {
  bool operator==(const Nothing&) const = default;
};
}  // namespace inbound

using InboundOutcome = std::variant<inbound::Reply, inbound::Event, inbound::PossessionChallenge,
                                    inbound::NetChallenges, inbound::LogLine, inbound::Nothing>;

InboundOutcome signaling_decode_inbound(std::string_view text);

// Writes a LogLine under the signaling target.
void signaling_emit_log_line(const inbound::LogLine& line);

}  // namespace orb::mesh
