// ICE candidates: what the stack knows of one address a peer can be reached at, their
// priorities, and their one-line text form ("candidate:…") as SDP and trickle carry it.
// Only UDP candidates of literal addresses exist here; a line naming TCP, a host name
// or a ".local" name is refused with a reason rather than half understood.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/webrtc/webrtc_error.h"

namespace orb::webrtc {

using SocketAddress = boost::asio::ip::udp::endpoint;

enum class CandidateType : std::uint8_t { Host, PeerReflexive, ServerReflexive, Relay };

struct Candidate {
  std::string foundation;
  std::uint32_t priority = 0;
  SocketAddress address;
  CandidateType type = CandidateType::Host;
  // The address the candidate's packets leave from: the address itself for host and
  // relayed candidates, the host address behind it for the reflexive ones.
  SocketAddress base;

  bool operator==(const Candidate&) const = default;
};

// 126 host, 110 peer-reflexive, 100 server-reflexive, 0 relayed.
std::uint32_t candidate_type_preference(CandidateType type);
// (2^24)·type preference + (2^8)·local preference + (256 − component 1).
std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference);
std::string_view candidate_type_name(CandidateType type);

// "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host", with "raddr … rport …" for
// the reflexive and relayed types.
std::string candidate_line(const Candidate& candidate);
// Takes the line with or without a leading "a=", ignores extension pairs after the
// type, and refuses anything but component 1 over UDP with a literal address.
tl::expected<Candidate, WebRtcError> parse_candidate_line(std::string_view line);

}  // namespace orb::webrtc
