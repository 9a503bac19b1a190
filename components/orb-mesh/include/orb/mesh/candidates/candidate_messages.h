// The candidate payloads two devices swap over signaling before a punch: an offer, an
// answer and the increments that trickle after it, each a JSON object {"candidates",
// "more", "type"}; and the filter that turns what a peer offered into what this device
// will dial. Every function here is pure (the filter also reads the overlay switch) and
// none fails towards its caller: an unusable payload is no candidate message, an
// unusable list is empty, an unusable element or an unwanted address is skipped with a
// log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orb/mesh/net/socket_address.h"
#include "orb/proto/json_value.h"

namespace orb::mesh {

enum class QuicCandidateKind : std::uint8_t { Host, ServerReflexive, Relayed };

// "host", "server_reflexive", "relayed".
std::string_view quic_candidate_kind_wire(QuicCandidateKind kind);
std::optional<QuicCandidateKind> quic_candidate_kind_parse(std::string_view wire);
// How log fields show a kind: "Host", "ServerReflexive", "Relayed"; an absent one "None".
std::string_view quic_candidate_kind_log(std::optional<QuicCandidateKind> kind);

struct Candidate {
  SocketAddress addr;
  QuicCandidateKind kind = QuicCandidateKind::Host;
  bool operator==(const Candidate&) const = default;
};

enum class QuicCandidateMessageKind : std::uint8_t { Offer, Answer, More };

inline constexpr std::string_view kQuicCandidatesOfferType = "quic_candidates_offer";
inline constexpr std::string_view kQuicCandidatesAnswerType = "quic_candidates_answer";
inline constexpr std::string_view kQuicCandidatesMoreType = "quic_candidates_more";

struct QuicCandidateMessage {
  QuicCandidateMessageKind message_kind = QuicCandidateMessageKind::Offer;
  std::vector<Candidate> candidates;
  // The sender promises further increments (always false in an offer).
  bool more = false;
  bool operator==(const QuicCandidateMessage&) const = default;
};

// The error of an exchange over signaling.
struct CandidateExchangeError {
  enum class Kind : std::uint8_t { TimedOut, SignalingFailed, OutOfOrder };
  Kind kind = Kind::TimedOut;
  std::string detail;  // SignalingFailed: the signaling error's text
};
std::string candidate_exchange_error_display(const CandidateExchangeError& error);

proto::JsonValue quic_candidates_message_encode(std::string_view type,
                                                const std::vector<Candidate>& candidates, bool more);
proto::JsonValue quic_candidates_offer_encode(const std::vector<Candidate>& candidates);
proto::JsonValue quic_candidates_answer_encode(const std::vector<Candidate>& candidates, bool more);
proto::JsonValue quic_candidates_more_encode(const std::vector<Candidate>& candidates, bool more);

// None: the payload is not a candidate message (the caller skips it with its own line).
std::optional<QuicCandidateMessage> quic_candidates_message_decode(const proto::JsonValue& payload);
// The payload's "candidates", the undecodable elements skipped; empty (with a warning)
// when the member is missing or no array.
std::vector<Candidate> quic_candidates_list_decode(const proto::JsonValue& payload);
std::optional<Candidate> quic_candidate_decode(const proto::JsonValue& element);

// At most this many candidates are dialed over one exchange, trickled ones included.
inline constexpr std::size_t kQuicOfferedCandidateCap = 20;

// Appends to `targets` the offered candidates worth dialing (never past 20 entries,
// counting those `targets` held before) and returns the length `targets` had before the
// call, so that a caller reusing its list sees which entries are new. Refused: port 0,
// unspecified, loopback, multicast, broadcast and link-local addresses, and the overlay
// ranges while the overlay test switch is on; an IPv4-mapped IPv6 address is judged and
// kept as its IPv4 address; an address already in `targets` is dropped, its first kind
// standing.
std::size_t quic_candidates_filter_offered(const std::vector<Candidate>& offered,
                                           std::vector<Candidate>& targets);

}  // namespace orb::mesh
