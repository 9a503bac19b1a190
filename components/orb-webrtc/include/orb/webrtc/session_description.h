// The one kind of session description this stack speaks: a single
// "m=application 9 UDP/DTLS/SCTP webrtc-datachannel" section, bundled, with its ICE
// credentials, the SHA-256 fingerprint of the DTLS certificate, the DTLS setup role, the
// SCTP port and the candidates. The writer gives CRLF text; the parser takes CRLF or LF,
// attributes at session or media level (media level wins), ignores lines it does not
// know, and refuses a description it could not connect with.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/webrtc/candidate.h"
#include "orb/webrtc/webrtc_error.h"

namespace orb::webrtc {

using Fingerprint = std::array<std::uint8_t, 32>;

enum class DtlsSetup : std::uint8_t { ActPass, Active, Passive };

inline constexpr std::size_t kMaxDescriptionSize = 64 * 1024;
inline constexpr std::uint16_t kSctpPort = 5000;
inline constexpr std::uint32_t kMaxMessageSize = 262144;

struct SessionDescription {
  std::string ice_ufrag;
  std::string ice_pwd;
  Fingerprint fingerprint{};
  DtlsSetup setup = DtlsSetup::ActPass;
  std::string mid = "0";
  std::uint16_t sctp_port = kSctpPort;
  std::optional<std::uint32_t> max_message_size;
  std::vector<Candidate> candidates;
  // Candidate lines the parser skipped (TCP, ".local" names, …), with the reason.
  std::vector<std::string> skipped_candidates;

  bool operator==(const SessionDescription&) const = default;
};

// Uppercase hex pairs joined by colons.
std::string fingerprint_text(const Fingerprint& fingerprint);
std::optional<Fingerprint> parse_fingerprint_text(std::string_view text);

std::string session_description_write(const SessionDescription& description,
                                      std::uint64_t session_id);
tl::expected<SessionDescription, WebRtcError> session_description_parse(std::string_view text);

}  // namespace orb::webrtc
