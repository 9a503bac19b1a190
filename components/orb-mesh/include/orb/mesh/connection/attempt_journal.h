// How connection attempts are written into an attempt journal: the entries the
// connection strategy records for every method it tried, refused or skipped, the two
// writers of a failed WebRTC attempt (outgoing, and the share module's incoming path),
// and the failure a stage returns, which always carries its journal. The journal holds
// failed and skipped attempts only, in the order they ended; a connection that
// succeeds returns none.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orb/mesh/net/mesh_error.h"
#include "orb/mesh/net/socket_address.h"
#include "orb/proto/failure_record.h"

namespace orb::mesh {

// A connection effort that failed: the error and every attempt behind it.
struct ConnectFailure {
  MeshError error;
  proto::AttemptJournal journal;
  bool operator==(const ConnectFailure&) const = default;
};

// Reasons of skipped entries.
inline constexpr std::string_view kBrowserNeedsSignalingReason =
    "a browser is reachable only over signaling, and this device has no signaling session";
inline constexpr std::string_view kNoCandidateAddressesReason = "no candidate addresses to try";
inline constexpr std::string_view kNoTurnCredentialsReason = "no TURN credentials";
inline constexpr std::string_view kRemoteWithoutTurnReason =
    "peer not locally discovered and no TURN credentials";
inline constexpr std::string_view kWebRtcUnavailableReason =
    "WebRTC is not available in this build";
// The address text of an entry that stands for no address at all, and of the summary
// entry of a candidate exchange.
inline constexpr std::string_view kNoAddressText = "(none)";
inline constexpr std::string_view kExchangedCandidatesText = "(exchanged candidates)";

// Whole milliseconds of an attempt's length (fractions dropped; negative gives 0).
std::uint64_t attempt_duration_ms(std::chrono::nanoseconds elapsed);

// "{message}", or "{message}: relay denied by server ({detail})".
std::string error_text_with_detail(std::string_view message,
                                   const std::optional<std::string>& detail);

// A tcp_direct entry for a failed dial: the error's code and display text.
proto::AttemptEntry tcp_failed_entry(const SocketAddress& address, const MeshError& error,
                                     std::uint64_t duration_ms);
// tcp_direct "(none)", skipped: no candidate addresses to try.
proto::AttemptEntry tcp_no_address_entry();
// web_rtc_direct, skipped: a browser needs a signaling session.
proto::AttemptEntry browser_without_signaling_entry();
// web_rtc_direct, skipped: this build has no WebRTC stack.
proto::AttemptEntry webrtc_unavailable_entry();
// The skipped WebRTC entries of an attempt without TURN credentials. A locally
// discovered peer loses only the relay (one web_rtc_relay entry); any other peer loses
// both (web_rtc_direct, then web_rtc_relay), and with them every way to reach it. The
// reasons carry the server's denial when there is one; only the relay entry carries it
// as relay_denied.
void record_missing_turn(proto::AttemptJournal& journal, bool locally_discovered,
                         const std::optional<std::string>& denial);

// The entries of one failed WebRTC attempt. The direct entry is skipped ("aborted
// before ICE: {}") for RelayAllocationFailed, which ends an attempt before any ICE
// check ran, and failed otherwise; with TURN credentials a failed relay entry follows,
// "relay not allocated; {}" or "relay allocated; {}". Both take `duration_ms`.
void record_webrtc_failure(proto::AttemptJournal& journal, const MeshError& error,
                           bool had_turn_credentials, std::uint64_t duration_ms);

// The journal of a failed incoming WebRTC transfer: with TURN credentials what
// record_webrtc_failure writes; without, first the skipped relay entry ("no TURN
// credentials", with the denial when there is one), then the direct entry.
proto::AttemptJournal incoming_webrtc_failure_journal(const MeshError& error,
                                                      bool had_turn_credentials,
                                                      const std::optional<std::string>& denial,
                                                      std::uint64_t duration_ms);

// Appends the summary entry of a candidate exchange (quic "(exchanged candidates)")
// and fails with QuicFailed(error_text).
ConnectFailure push_exchanged_candidates_entry(proto::AttemptJournal journal,
                                               std::string error_text,
                                               proto::AttemptOutcome outcome,
                                               std::uint64_t duration_ms);

}  // namespace orb::mesh
