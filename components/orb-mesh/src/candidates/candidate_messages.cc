/*
 * Turns candidate lists into JSON messages and back, and decides which of a peer's candidates join
 * the dial targets. Decoding is lenient per element: a bad candidate is logged and skipped, while
 * an unknown message type rejects the whole payload. The decoded list is still raw peer input;
 * quic_candidates_filter_offered then unmaps the addresses, refuses unsuitable ones, drops
 * duplicates and applies the cap.
 */
#include "orb/mesh/candidates/candidate_messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/mesh/quic/local_addresses.h"

namespace orb::mesh {
namespace {

namespace ip = boost::asio::ip;
using proto::JsonValue;

struct KindName {
  QuicCandidateKind kind;
  std::string_view wire;
  std::string_view log;
};
// Rows are looked up by the enumerator's numeric value, so their order must match
// QuicCandidateKind; a new kind needs its row at its own index.
constexpr std::array<KindName, 3> kKindNames{{
    {QuicCandidateKind::Host, "host", "Host"},
    {QuicCandidateKind::ServerReflexive, "server_reflexive", "ServerReflexive"},
    {QuicCandidateKind::Relayed, "relayed", "Relayed"},
}};

// Why one element is no candidate, in the reader's words.
struct ElementError {
  std::string text;
};

// Checks the shape, then that both members are present, then their values; `error` gets the text
// of the first failure and stays untouched on success.
std::optional<Candidate> decode_element(const JsonValue& element, ElementError& error) {
  if (!element.is_object()) {
    error.text = "invalid type: expected struct Candidate";
    return std::nullopt;
  }
  const JsonValue* addr = element.find("addr");
  if (addr == nullptr) {
    error.text = "missing field `addr` in struct Candidate";
    return std::nullopt;
  }
  const JsonValue* kind = element.find("kind");
  if (kind == nullptr) {
    error.text = "missing field `kind` in struct Candidate";
    return std::nullopt;
  }
  const std::string* addr_text = addr->as_string();
  const auto parsed = addr_text ? socket_address_parse(*addr_text) : std::nullopt;
  if (!parsed) {
    error.text = "invalid value for field `addr`: expected a socket address";
    return std::nullopt;
  }
  const std::string* kind_text = kind->as_string();
  const auto parsed_kind = kind_text ? quic_candidate_kind_parse(*kind_text) : std::nullopt;
  if (!parsed_kind) {
    error.text = fmt::format("unknown variant `{}` for field `kind`, expected one of `host`, "
                             "`server_reflexive`, `relayed`",
                             kind_text ? *kind_text : std::string("(not a string)"));
    return std::nullopt;
  }
  return Candidate{*parsed, *parsed_kind};
}

bool overlay_switch_on() { return local_address_switches_read().exclude_overlay; }

// ::ffff:a.b.c.d as a.b.c.d; any other address unchanged.
SocketAddress unmapped(const SocketAddress& address) {
  if (!address.is_v6() || !address.address.to_v6().is_v4_mapped()) return address;
  return SocketAddress{ip::make_address_v4(ip::v4_mapped, address.address.to_v6()), address.port, 0};
}

// `network` must have its host bits zero or nothing matches. For 0x7F000001 with prefix 8 the mask
// is 0xFF000000 and the masked value 0x7F000000, so it lies in the loopback network.
bool in_v4(const ip::address_v4& address, std::uint32_t network, int prefix) {
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address.to_uint() & mask) == network;
}

// Expects an address already passed through `unmapped`: a v4-mapped loopback address would
// otherwise take the IPv6 branch, where is_loopback matches only ::1.
bool refused_address(const ip::address& address) {
  if (address.is_v4()) {
    const auto v4 = address.to_v4();
    if (v4.is_unspecified() || in_v4(v4, 0x7F000000, 8) || in_v4(v4, 0xE0000000, 4) ||
        v4 == ip::address_v4::broadcast() || in_v4(v4, 0xA9FE0000, 16))
      return true;
  } else {
    const auto v6 = address.to_v6();
    if (v6.is_unspecified() || v6.is_loopback() || v6.is_multicast() || v6.is_link_local()) return true;
  }
  // The switch is consulted only for an address inside the overlay range; with it off, such an
  // address is accepted.
  return local_address_in_overlay_range(address) && overlay_switch_on();
}

}  // namespace

std::string_view quic_candidate_kind_wire(QuicCandidateKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)].wire;
}

std::optional<QuicCandidateKind> quic_candidate_kind_parse(std::string_view wire) {
  for (const auto& each : kKindNames) {
    if (each.wire == wire) return each.kind;
  }
  return std::nullopt;
}

std::string_view quic_candidate_kind_log(std::optional<QuicCandidateKind> kind) {
  return kind ? kKindNames[static_cast<std::size_t>(*kind)].log : std::string_view("None");
}

std::string candidate_exchange_error_display(const CandidateExchangeError& error) {
  switch (error.kind) {
    case CandidateExchangeError::Kind::TimedOut:
      return "the peer did not exchange candidates in time";
    case CandidateExchangeError::Kind::SignalingFailed:
      return fmt::format("could not exchange candidates over signaling: {}", error.detail);
    case CandidateExchangeError::Kind::OutOfOrder:
      return "the peer sent its candidates out of order";
  }
  return {};
}

// The offer, answer and more encoders all end here, so `more` is written even in an offer, where
// it is false.
JsonValue quic_candidates_message_encode(std::string_view type, const std::vector<Candidate>& candidates,
                                         bool more) {
  // Every candidate has a text form, so the list always encodes.
  JsonValue::Array list;
  list.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    list.emplace_back(JsonValue::Object{{"addr", socket_address_text(candidate.addr)},
                                        {"kind", quic_candidate_kind_wire(candidate.kind)}});
  }
  return JsonValue::Object{{"candidates", std::move(list)}, {"more", more}, {"type", type}};
}

JsonValue quic_candidates_offer_encode(const std::vector<Candidate>& candidates) {
  return quic_candidates_message_encode(kQuicCandidatesOfferType, candidates, false);
}

JsonValue quic_candidates_answer_encode(const std::vector<Candidate>& candidates, bool more) {
  return quic_candidates_message_encode(kQuicCandidatesAnswerType, candidates, more);
}

JsonValue quic_candidates_more_encode(const std::vector<Candidate>& candidates, bool more) {
  return quic_candidates_message_encode(kQuicCandidatesMoreType, candidates, more);
}

std::optional<Candidate> quic_candidate_decode(const JsonValue& element) {
  ElementError error;
  auto candidate = decode_element(element, error);
  if (!candidate) {
    log::emit(log::Level::Debug, kQuicCandidatesLogTarget,
              "skipping a candidate this peer sent that we cannot decode", {{"error", error.text}});
  }
  return candidate;
}

// A missing or non-array member gives the same empty result as an empty list; only the warning
// tells them apart. Order is kept: if the second of three elements is bad, the first and third
// come back.
std::vector<Candidate> quic_candidates_list_decode(const JsonValue& payload) {
  std::vector<Candidate> candidates;
  const JsonValue* member = payload.find("candidates");
  const JsonValue::Array* list = member ? member->as_array() : nullptr;
  if (list == nullptr) {
    log::emit(log::Level::Warn, kQuicCandidatesLogTarget, "peer's candidate message has no candidate list");
    return candidates;
  }
  for (const auto& element : *list) {
    if (auto candidate = quic_candidate_decode(element)) candidates.push_back(*candidate);
  }
  return candidates;
}

// None means the type is missing, not a string or not known here. A known type with a broken list
// still decodes, with no candidates, so its kind still reaches the caller.
std::optional<QuicCandidateMessage> quic_candidates_message_decode(const JsonValue& payload) {
  const JsonValue* type_member = payload.find("type");
  const std::string* type = type_member ? type_member->as_string() : nullptr;
  if (type == nullptr) return std::nullopt;
  QuicCandidateMessage message;
  if (*type == kQuicCandidatesOfferType) {
    message.message_kind = QuicCandidateMessageKind::Offer;
  } else if (*type == kQuicCandidatesAnswerType) {
    message.message_kind = QuicCandidateMessageKind::Answer;
  } else if (*type == kQuicCandidatesMoreType) {
    message.message_kind = QuicCandidateMessageKind::More;
  } else {
    return std::nullopt;
  }
  message.candidates = quic_candidates_list_decode(payload);
  // An offer's `more` is not read, so the field keeps its default; for the other kinds a missing
  // or non-boolean member counts as false.
  if (message.message_kind != QuicCandidateMessageKind::Offer) {
    const JsonValue* more = payload.find("more");
    message.more = more != nullptr && more->as_bool() != nullptr && *more->as_bool();
  }
  return message;
}

// Appends to `targets` and returns its old length, so the entries from that index on are the new
// ones. With 2 targets and 3 offered, one of them a duplicate and none refused or over the cap, it
// returns 2 and leaves 4 entries.
std::size_t quic_candidates_filter_offered(const std::vector<Candidate>& offered,
                                           std::vector<Candidate>& targets) {
  const std::size_t before = targets.size();
  for (const auto& each : offered) {
    // The cap counts entries that were in `targets` before the call too, while refused and
    // duplicate candidates use up no room.
    if (targets.size() >= kQuicOfferedCandidateCap) {
      log::emit(log::Level::Debug, kQuicCandidatesLogTarget, "peer offered more candidates than we will dial",
                {{"offered", offered.size()}, {"cap", kQuicOfferedCandidateCap}});
      break;
    }
    // Must come before the checks and the comparison: it lets the IPv4 ranges apply to mapped
    // addresses and makes both spellings of one address count as duplicates. The log line below
    // keeps the peer's own form.
    const SocketAddress addr = unmapped(each.addr);
    if (addr.port == 0 || refused_address(addr.address)) {
      log::emit(log::Level::Debug, kQuicCandidatesLogTarget, "refusing a candidate this peer offered",
                {{"addr", socket_address_text(each.addr)}});
      continue;
    }
    // The kind takes no part in the comparison, so an address offered first as host and again as
    // relayed stays host.
    const bool known = std::any_of(targets.begin(), targets.end(),
                                   [&](const Candidate& target) { return target.addr == addr; });
    if (!known) targets.push_back(Candidate{addr, each.kind});
  }
  return before;
}

}  // namespace orb::mesh
