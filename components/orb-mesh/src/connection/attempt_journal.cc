// Writing connection attempts into attempt journals.
#include <utility>

#include "orb/mesh/connection/attempt_journal.h"

namespace orb::mesh {
namespace {

using proto::AttemptEntry;
namespace method = proto::attempt_method;
namespace outcome = proto::attempt_outcome;

// The duration is zero because a skipped method never ran. The denial is stored as a separate
// field only when the caller passes it.
AttemptEntry skipped(proto::AttemptMethod how, std::string reason,
                     std::optional<std::string> relay_denied = std::nullopt) {
  return AttemptEntry{std::move(how), outcome::Skipped{std::move(reason), std::move(relay_denied)},
                      0};
}

}  // namespace

std::uint64_t attempt_duration_ms(std::chrono::nanoseconds elapsed) {
  // Stops a negative duration from turning into a huge unsigned number. Positive values are
  // truncated: 1,999,999 ns gives 1 and 999,999 ns gives 0.
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::string error_text_with_detail(std::string_view message,
                                   const std::optional<std::string>& detail) {
  std::string text(message);
  // The message "no relay" with the detail "quota" becomes "no relay: relay denied by server
  // (quota)". A detail that is present but empty still adds the parentheses.
  if (detail) {
    text += ": relay denied by server (";
    text += *detail;
    text += ")";
  }
  return text;
}

AttemptEntry tcp_failed_entry(const SocketAddress& address, const MeshError& error,
                              std::uint64_t duration_ms) {
  return AttemptEntry{method::TcpDirect{socket_address_text(address)},
                      outcome::Failed{mesh_error_code(error), error.display()}, duration_ms};
}

// Stands in for the whole TCP stage when there was nothing to dial, with a fixed text where the
// address would be.
AttemptEntry tcp_no_address_entry() {
  return skipped(method::TcpDirect{std::string(kNoAddressText)},
                 std::string(kNoCandidateAddressesReason));
}

AttemptEntry browser_without_signaling_entry() {
  return skipped(method::WebRtcDirect{}, std::string(kBrowserNeedsSignalingReason));
}

AttemptEntry webrtc_unavailable_entry() {
  return skipped(method::WebRtcDirect{}, std::string(kWebRtcUnavailableReason));
}

// Records what missing TURN credentials rule out. For a locally discovered peer that is only the
// relay method, since a direct attempt can still follow; for others both methods are recorded as
// skipped.
void record_missing_turn(proto::AttemptJournal& journal, bool locally_discovered,
                         const std::optional<std::string>& denial) {
  if (locally_discovered) {
    journal.entries.push_back(skipped(
        method::WebRtcRelay{}, error_text_with_detail(kNoTurnCredentialsReason, denial), denial));
    return;
  }
  const std::string reason = error_text_with_detail(kRemoteWithoutTurnReason, denial);
  journal.entries.push_back(skipped(method::WebRtcDirect{}, reason));
  // The reason text mentions the denial in both entries, but only the relay entry also carries it
  // as a field.
  journal.entries.push_back(skipped(method::WebRtcRelay{}, reason, denial));
}

// Writes one entry for the direct method and, if credentials were there, a second for the relay.
// Both get the same duration because a single attempt covered both methods.
void record_webrtc_failure(proto::AttemptJournal& journal, const MeshError& error,
                           bool had_turn_credentials, std::uint64_t duration_ms) {
  // When the relay allocation itself failed, the direct method is marked as skipped rather than
  // failed, and the failure is charged to the relay entry.
  const bool relay_not_allocated = error.kind() == MeshError::Kind::RelayAllocationFailed;
  const std::string text = error.display();
  const proto::ErrorCode code = mesh_error_code(error);
  if (relay_not_allocated) {
    journal.entries.push_back(
        AttemptEntry{method::WebRtcDirect{},
                     outcome::Skipped{"aborted before ICE: " + text, std::nullopt}, duration_ms});
  } else {
    journal.entries.push_back(
        AttemptEntry{method::WebRtcDirect{}, outcome::Failed{code, text}, duration_ms});
  }
  // Without credentials the relay was not tried; the callers in these sources add its skipped
  // entry beforehand, so adding one here would duplicate it.
  if (!had_turn_credentials) return;
  std::string detail = relay_not_allocated ? "relay not allocated; " : "relay allocated; ";
  detail += text;
  journal.entries.push_back(
      AttemptEntry{method::WebRtcRelay{}, outcome::Failed{code, std::move(detail)}, duration_ms});
}

// Yields two entries either way: a skipped relay then the direct outcome without credentials, or
// the direct outcome then the failed relay with them.
proto::AttemptJournal incoming_webrtc_failure_journal(const MeshError& error,
                                                      bool had_turn_credentials,
                                                      const std::optional<std::string>& denial,
                                                      std::uint64_t duration_ms) {
  proto::AttemptJournal journal;
  if (!had_turn_credentials) {
    journal.entries.push_back(skipped(
        method::WebRtcRelay{}, error_text_with_detail(kNoTurnCredentialsReason, denial), denial));
  }
  record_webrtc_failure(journal, error, had_turn_credentials, duration_ms);
  return journal;
}

// Appends after the entries already in the journal and wraps it all as a failure. The error text
// goes into the returned error, while the outcome goes only into the new entry.
ConnectFailure push_exchanged_candidates_entry(proto::AttemptJournal journal,
                                               std::string error_text,
                                               proto::AttemptOutcome outcome,
                                               std::uint64_t duration_ms) {
  journal.entries.push_back(AttemptEntry{method::Quic{std::string(kExchangedCandidatesText)},
                                         std::move(outcome), duration_ms});
  return ConnectFailure{MeshError::quic_failed(std::move(error_text)), std::move(journal)};
}

}  // namespace orb::mesh
