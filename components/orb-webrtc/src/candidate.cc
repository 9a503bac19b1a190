/*
 * Computes candidate priorities and converts a Candidate to and from its one-line text. The parse
 * trims the line, splits it at spaces and checks the mandatory fields by position, returning at
 * the first refusal, so a caller gets either a fully checked candidate or a reason. Writer and
 * parse agree on the base: it travels as raddr and rport for every type but host, and a line
 * without both gives the address itself as the base.
 */
#include "orb/webrtc/candidate.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "text_fields.h"

namespace orb::webrtc {

// Kept below 128, so that shifted into the top byte of a priority it leaves the highest bit clear.
std::uint32_t candidate_type_preference(CandidateType type) {
  switch (type) {
    case CandidateType::Host:
      return 126;
    case CandidateType::PeerReflexive:
      return 110;
    case CandidateType::ServerReflexive:
      return 100;
    case CandidateType::Relay:
      return 0;
  }
  return 0;
}

std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference) {
  // The three parts fill separate bits, so OR adds them: host with local preference 65535 gives
  // 2113929216 + 16776960 + 255 = 2130706431. The last part keeps even a relayed candidate with
  // preference 0 at 255, never the 0 that the parse refuses.
  return (candidate_type_preference(type) << 24) | (std::uint32_t{local_preference} << 8) |
         (256 - 1);
}

std::string_view candidate_type_name(CandidateType type) {
  switch (type) {
    case CandidateType::Host:
      return "host";
    case CandidateType::PeerReflexive:
      return "prflx";
    case CandidateType::ServerReflexive:
      return "srflx";
    case CandidateType::Relay:
      return "relay";
  }
  return "host";
}

std::string candidate_line(const Candidate& candidate) {
  std::string line = fmt::format("candidate:{} 1 udp {} {} {} typ {}", candidate.foundation,
                                 candidate.priority, candidate.address.address().to_string(),
                                 candidate.address.port(), candidate_type_name(candidate.type));
  if (candidate.type != CandidateType::Host) {
    line += fmt::format(" raddr {} rport {}", candidate.base.address().to_string(),
                        candidate.base.port());
  }
  return line;
}

namespace {

tl::unexpected<WebRtcError> refused(std::string text) {
  return tl::unexpected(WebRtcError{std::move(text)});
}

std::optional<boost::asio::ip::address> literal_address(std::string_view text) {
  boost::system::error_code error;
  // With an error code passed in, bad text is reported through it instead of thrown, so a host
  // name from a peer becomes an ordinary refusal.
  auto address = boost::asio::ip::make_address(std::string(text), error);
  if (error) return std::nullopt;
  return address;
}

}  // namespace

tl::expected<Candidate, WebRtcError> parse_candidate_line(std::string_view line) {
  line = trim_line_end(line);
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (!line.starts_with("candidate:")) return refused("not a candidate line");
  line.remove_prefix(10);
  const std::vector<std::string_view> fields = split_spaces(line);
  // Eight fields are the least a line can have: foundation, component, transport, priority,
  // address, port, "typ" and the type. This check is what makes the fixed indexes 0 to 7 below
  // valid.
  if (fields.size() < 8 || fields[6] != "typ") return refused("malformed candidate line");

  Candidate candidate;
  candidate.foundation = std::string(fields[0]);
  if (candidate.foundation.empty() || candidate.foundation.size() > 32)
    return refused("malformed candidate foundation");
  const auto component = parse_number<std::uint32_t>(fields[1]);
  if (!component) return refused("malformed candidate component");
  if (*component != 1) return refused("only component 1 is supported");
  if (!ascii_equal_ignoring_case(fields[2], "udp")) return refused("only UDP candidates are supported");
  const auto priority = parse_number<std::uint32_t>(fields[3]);
  if (!priority || *priority == 0) return refused("malformed candidate priority");
  candidate.priority = *priority;
  // Tested ahead of the address parse, which would refuse such a name too but with a less telling
  // reason.
  if (ascii_ends_with_ignoring_case(fields[4], ".local"))
    return refused("mDNS candidate names (.local) are not supported");
  const auto address = literal_address(fields[4]);
  if (!address) return refused("candidate address is not an IP address");
  const auto port = parse_number<std::uint16_t>(fields[5]);
  if (!port || *port == 0) return refused("malformed candidate port");
  candidate.address = SocketAddress(*address, *port);
  // Stands unless a complete raddr and rport pair replaces it at the end.
  candidate.base = candidate.address;

  if (fields[7] == "host") {
    candidate.type = CandidateType::Host;
  } else if (fields[7] == "srflx") {
    candidate.type = CandidateType::ServerReflexive;
  } else if (fields[7] == "prflx") {
    candidate.type = CandidateType::PeerReflexive;
  } else if (fields[7] == "relay") {
    candidate.type = CandidateType::Relay;
  } else {
    return refused("unknown candidate type");
  }

  // Extension pairs: only the related address matters, the rest (generation, ufrag,
  // network-id, …) is ignored.
  std::optional<boost::asio::ip::address> related_address;
  std::optional<std::uint16_t> related_port;
  // Steps over name and value together from field 8; a last name without a value is ignored. With
  // 12 fields it looks at 8 and 10, with 9 fields at none. A repeated name overrides the earlier
  // one.
  for (std::size_t i = 8; i + 1 < fields.size(); i += 2) {
    if (fields[i] == "raddr") {
      related_address = literal_address(fields[i + 1]);
      if (!related_address) return refused("malformed candidate raddr");
    } else if (fields[i] == "rport") {
      // Port 0 passes here, unlike the candidate's own port above.
      related_port = parse_number<std::uint16_t>(fields[i + 1]);
      if (!related_port) return refused("malformed candidate rport");
    }
  }
  if (related_address && related_port) candidate.base = SocketAddress(*related_address, *related_port);
  return candidate;
}

}  // namespace orb::webrtc
