// What the user is told about each failure: keys, actions, blame and the report
// flag for every code, and every branch where the journal or the service's
// knowledge of peer, network and sign-in changes the advice. A wrong row here
// means a user sees the wrong text or is offered the wrong button.
#include "orb/proto/diagnosis.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_values.h"

namespace orb::proto {
namespace {

using enum ErrorCode;

// Makes the record the tests diagnose, with a fixed id and time so that two records of one code
// differ only in what the caller passes. Phase and journal default to absent, which the rules
// treat as not known. The other context members keep their defaults; the test that needs them
// filled sets them on a copy.
FailureRecord record_of(ErrorCode code, std::optional<FailurePhase> phase = std::nullopt,
                        std::optional<AttemptJournal> journal = std::nullopt) {
  FailureRecord record;
  record.id = testing::kFailureId;
  record.code = code;
  // Taken from the code's own default. The diagnosis may still blame something else: a lost
  // transfer with the peer gone is put down to the environment, one with nothing known to a bug.
  record.default_blame = error_code_default_blame(code);
  record.at_ms = 1'700'000'000'000;
  record.context.phase = phase;
  // Moves from the by-value parameter, so a row's or constant's journal is copied on the call and
  // stays usable for the next record.
  record.journal = std::move(journal);
  return record;
}

// What counts is that the list has entries: the pairing timeout row with a single entry gets the
// visible-peer advice too.
const PeerPresence kVisible{{"local", "remote"}};
// An empty presence means the peer is known not to be visible, which differs from an absent one: a
// connect timeout gets the peer_gone keys with kGone, and the plain keys when peer is left unset.
const PeerPresence kGone{{}};

// Sets only the network change and leaves the overlay unknown, so no vpn_hint enters params and
// the expected text keeps an empty object there. Of the three possible values only true selects
// the network_changed keys; false and unknown leave the choice to the rules after it.
NetworkHints changed(std::optional<bool> changed_recently) {
  return NetworkHints{.overlay_interface = std::nullopt, .changed_recently = changed_recently};
}

// Builds a relay attempt that was passed over. The reason does not steer the rules; a present
// relay_denied is what marks a refusal. With the reason relay_denied and no refusal a timeout
// keeps its plain keys, while a refusal of empty text still switches to the refused-relay ones.
AttemptEntry skipped(std::string reason, std::optional<std::string> relay_denied) {
  return {attempt_method::WebRtcRelay{},
          attempt_outcome::Skipped{std::move(reason), std::move(relay_denied)}, 0};
}

// A direct attempt that failed, then the relay refused.
const AttemptJournal kRefusedRelay{{
    {attempt_method::TcpDirect{"192.168.1.20:4711"},
     attempt_outcome::Failed{ConnectTcpFailed, "connection refused"}, 120},
    skipped("relay not allowed", "quota exceeded"),
}};

// Mentions of a refused relay that are not a skipped attempt carrying a refusal.
const AttemptJournal kRelayMentionedOnly{{
    {attempt_method::WebRtcRelay{},
     attempt_outcome::Failed{ConnectRelayAllocationFailed, "relay_denied"}, 300},
    skipped("relay_denied", std::nullopt),
}};

// The refusal text may be empty; its presence is what counts.
const AttemptJournal kConnectedThenRefused{{
    {attempt_method::Quic{"10.0.0.5:4712"}, attempt_outcome::Connected{}, 40},
    skipped("no relay", ""),
}};

// One row of the rule table. C++20 designated initialisers must follow declaration order, so
// moving a member here means reordering the rows. A row may skip the members with an empty
// initialiser, which then say that nothing is known about that circumstance.
struct RuleCase {
  // Printed by SCOPED_TRACE with a failed comparison, so it has to tell the row apart from its
  // neighbours.
  const char* name;
  ErrorCode code;
  std::optional<FailurePhase> phase{};
  // Absent and present without entries are different values, but neither holds a refusal: the row
  // with an empty journal still follows the peer rule.
  std::optional<AttemptJournal> journal{};
  DiagnosisContext context{};
  // The complete expected text, compared character for character, so member order, action order
  // and the empty params object all matter. The view points at a string literal, which lives as
  // long as the program.
  std::string_view json;
};

// For connect codes a refused relay counts first, then the peer, then the plain keys. A timeout
// with both a refusal and a visible peer therefore gets the refused-relay keys, not still_visible.
// Two codes leave this path: relay_required skips the peer rule and adds sign_in only when
// signed_in is known to be false, and signaling_lost skips both rules and looks for a connectivity
// of exactly server_unreachable.
TEST(DiagnosisRules, KeysActionsBlameAndReportPerBranch) {
  // A lost transfer takes the first rule that matches: awaiting accept, peer visible, network
  // changed, peer gone, then the plain keys. Rows with competing facts pin that order. With the
  // peer gone and the network changed, the handshake row gets network_changed, not peer_gone, and
  // the row that also awaits accept gets while_deciding.
  const std::vector<RuleCase> cases = {
      // transfer.connection_lost
      {.name = "connection lost while the peer decides, whatever else is known",
       .code = TransferConnectionLost,
       .phase = FailurePhase::AwaitingAccept,
       .context = {.peer = kVisible, .network = changed(true), .signed_in = false},
       .json = R"({"title_key":"error.transfer.connection_lost.while_deciding.title",)"
               R"("body_key":"error.transfer.connection_lost.while_deciding.body","params":{},)"
               R"("actions":[{"type":"retry"}],"blame":"environment","report":false})"},
      {.name = "awaiting accept wins over a network change with the peer gone",
       .code = TransferConnectionLost,
       .phase = FailurePhase::AwaitingAccept,
       .context = {.peer = kGone, .network = changed(true)},
       .json = R"({"title_key":"error.transfer.connection_lost.while_deciding.title",)"
               R"("body_key":"error.transfer.connection_lost.while_deciding.body","params":{},)"
               R"("actions":[{"type":"retry"}],"blame":"environment","report":false})"},
      {.name = "network changed but the peer is still visible",
       .code = TransferConnectionLost,
       .phase = FailurePhase::Transferring,
       .context = {.peer = kVisible, .network = changed(true)},
       .json = R"({"title_key":"error.transfer.connection_lost.still_visible.title",)"
               R"("body_key":"error.transfer.connection_lost.still_visible.body","params":{},)"
               R"("actions":[{"type":"retry"},{"type":"send_logs"}],"blame":"bug","report":true})"},
      {.name = "network changed, peer unknown",
       .code = TransferConnectionLost,
       .phase = FailurePhase::Transferring,
       .context = {.network = changed(true)},
       .json = R"({"title_key":"error.transfer.connection_lost.network_changed.title",)"
               R"("body_key":"error.transfer.connection_lost.network_changed.body","params":{},)"
               R"("actions":[{"type":"retry"},{"type":"check_same_network"}],)"
               R"("blame":"environment","report":true})"},
      {.name = "network changed during the handshake, peer no longer visible",
       .code = TransferConnectionLost,
       .phase = FailurePhase::Handshake,
       .context = {.peer = kGone, .network = changed(true)},
       .json = R"({"title_key":"error.transfer.connection_lost.network_changed.title",)"
               R"("body_key":"error.transfer.connection_lost.network_changed.body","params":{},)"
               R"("actions":[{"type":"retry"},{"type":"check_same_network"}],)"
               R"("blame":"environment","report":true})"},
      {.name = "peer gone, network known unchanged",
       .code = TransferConnectionLost,
       .phase = FailurePhase::Transferring,
       .context = {.peer = kGone, .network = changed(false)},
       .json = R"({"title_key":"error.transfer.connection_lost.peer_gone.title",)"
               R"("body_key":"error.transfer.connection_lost.peer_gone.body","params":{},)"
               R"("actions":[{"type":"check_other_device_awake"},{"type":"check_same_network"},)"
               R"({"type":"retry"}],"blame":"environment","report":true})"},
      {.name = "peer gone, network not gathered, no phase",
       .code = TransferConnectionLost,
       .context = {.peer = kGone},
       .json = R"({"title_key":"error.transfer.connection_lost.peer_gone.title",)"
               R"("body_key":"error.transfer.connection_lost.peer_gone.body","params":{},)"
               R"("actions":[{"type":"check_other_device_awake"},{"type":"check_same_network"},)"
               R"({"type":"retry"}],"blame":"environment","report":true})"},
      {.name = "network change unknown counts as not changed",
       .code = TransferConnectionLost,
       .phase = FailurePhase::Transferring,
       .context = {.network = changed(std::nullopt)},
       .json = R"({"title_key":"error.transfer.connection_lost.title",)"
               R"("body_key":"error.transfer.connection_lost.body","params":{},)"
               R"("actions":[{"type":"retry"}],"blame":"bug","report":true})"},
      {.name = "a refused relay in the journal is no reason for a lost transfer",
       .code = TransferConnectionLost,
       .phase = FailurePhase::Transferring,
       .journal = kRefusedRelay,
       .json = R"({"title_key":"error.transfer.connection_lost.title",)"
               R"("body_key":"error.transfer.connection_lost.body","params":{},)"
               R"("actions":[{"type":"retry"}],"blame":"bug","report":true})"},

      // connect codes under the peer rule
      {.name = "connect timeout, peer still visible",
       .code = ConnectTimeout,
       .context = {.peer = kVisible},
       .json = R"({"title_key":"error.connect.timeout.still_visible.title",)"
               R"("body_key":"error.connect.timeout.still_visible.body","params":{},)"
               R"("actions":[{"type":"retry"},{"type":"send_logs"}],"blame":"bug","report":true})"},
      {.name = "connect failure with the peer gone ignores a network change",
       .code = ConnectIceFailed,
       .context = {.peer = kGone, .network = changed(true)},
       .json = R"({"title_key":"error.connect.ice_failed.peer_gone.title",)"
               R"("body_key":"error.connect.ice_failed.peer_gone.body","params":{},)"
               R"("actions":[{"type":"check_other_device_awake"},{"type":"check_same_network"},)"
               R"({"type":"retry"}],"blame":"environment","report":true})"},
      {.name = "the awaiting-accept rule belongs to lost transfers only",
       .code = ConnectAllMethodsFailed,
       .phase = FailurePhase::AwaitingAccept,
       .json = R"({"title_key":"error.connect.all_methods_failed.title",)"
               R"("body_key":"error.connect.all_methods_failed.body","params":{},)"
               R"("actions":[{"type":"retry"},{"type":"send_logs"}],"blame":"bug","report":true})"},
      {.name = "signed out adds nothing outside relay_required",
       .code = ConnectTimeout,
       .context = {.signed_in = false},
       .json = R"({"title_key":"error.connect.timeout.title",)"
               R"("body_key":"error.connect.timeout.body","params":{},)"
               R"("actions":[{"type":"retry"},{"type":"send_logs"}],"blame":"bug","report":true})"},

      // refused relay
      {.name = "timeout whose journal shows a refused relay",
       .code = ConnectTimeout,
       .journal = kRefusedRelay,
       .json = R"({"title_key":"error.relay_denied.title","body_key":"error.relay_denied.body",)"
               R"("params":{},"actions":[{"type":"retry"},{"type":"send_logs"}],)"
               R"("blame":"bug","report":true})"},
      {.name = "signaling loss with the same journal",
       .code = ConnectSignalingLost,
       .journal = kRefusedRelay,
       .json = R"({"title_key":"error.connect.signaling_lost.title",)"
               R"("body_key":"error.connect.signaling_lost.body","params":{},)"
               R"("actions":[{"type":"retry"},{"type":"send_logs"}],"blame":"bug","report":true})"},
      {.name = "refused relay comes before a visible peer",
       .code = ConnectTimeout,
       .journal = kRefusedRelay,
       .context = {.peer = kVisible},
       .json = R"({"title_key":"error.relay_denied.title","body_key":"error.relay_denied.body",)"
               R"("params":{},"actions":[{"type":"retry"},{"type":"send_logs"}],)"
               R"("blame":"bug","report":true})"},
      {.name = "refusal with an empty text after a connected attempt",
       .code = ConnectQuicFailed,
       .journal = kConnectedThenRefused,
       .context = {.peer = kGone},
       .json = R"({"title_key":"error.relay_denied.title","body_key":"error.relay_denied.body",)"
               R"("params":{},"actions":[{"type":"retry"},{"type":"send_logs"}],)"
               R"("blame":"bug","report":true})"},
      {.name = "failed attempt reading relay_denied and skip without refusal",
       .code = ConnectTimeout,
       .journal = kRelayMentionedOnly,
       .json = R"({"title_key":"error.connect.timeout.title",)"
               R"("body_key":"error.connect.timeout.body","params":{},)"
               R"("actions":[{"type":"retry"},{"type":"send_logs"}],"blame":"bug","report":true})"},
      {.name = "journal without entries",
       .code = ConnectTimeout,
       .journal = AttemptJournal{},
       .context = {.peer = kGone},
       .json = R"({"title_key":"error.connect.timeout.peer_gone.title",)"
               R"("body_key":"error.connect.timeout.peer_gone.body","params":{},)"
               R"("actions":[{"type":"check_other_device_awake"},{"type":"check_same_network"},)"
               R"({"type":"retry"}],"blame":"environment","report":true})"},
      {.name = "refused relay on relay_required offers no sign-in",
       .code = ConnectRelayRequired,
       .journal = kRefusedRelay,
       .context = {.signed_in = false},
       .json = R"({"title_key":"error.relay_denied.title","body_key":"error.relay_denied.body",)"
               R"("params":{},"actions":[{"type":"retry"},{"type":"send_logs"}],)"
               R"("blame":"bug","report":true})"},
      {.name = "refused relay keeps the context's params",
       .code = ConnectNoAddresses,
       .journal = kRefusedRelay,
       .context = {.peer_name = "Kitchen laptop",
                   .network = NetworkHints{.overlay_interface = true, .changed_recently = true}},
       .json = R"({"title_key":"error.relay_denied.title","body_key":"error.relay_denied.body",)"
               R"("params":{"peer_name":"Kitchen laptop","vpn_hint":"true"},)"
               R"("actions":[{"type":"retry"},{"type":"send_logs"}],"blame":"bug","report":true})"},

      // connect.relay_required
      {.name = "relay required, known signed out",
       .code = ConnectRelayRequired,
       .context = {.signed_in = false},
       .json = R"({"title_key":"error.connect.relay_required.title",)"
               R"("body_key":"error.connect.relay_required.body","params":{},)"
               R"("actions":[{"type":"retry"},{"type":"sign_in"},{"type":"send_logs"}],)"
               R"("blame":"bug","report":true})"},
      {.name = "relay required, signed in",
       .code = ConnectRelayRequired,
       .context = {.signed_in = true},
       .json = R"({"title_key":"error.connect.relay_required.title",)"
               R"("body_key":"error.connect.relay_required.body","params":{},)"
               R"("actions":[{"type":"retry"},{"type":"send_logs"}],"blame":"bug","report":true})"},
      {.name = "relay required, sign-in state unknown",
       .code = ConnectRelayRequired,
       .context = {.signed_in = std::nullopt},
       .json = R"({"title_key":"error.connect.relay_required.title",)"
               R"("body_key":"error.connect.relay_required.body","params":{},)"
               R"("actions":[{"type":"retry"},{"type":"send_logs"}],"blame":"bug","report":true})"},
      {.name = "relay required does not use the peer rule",
       .code = ConnectRelayRequired,
       .context = {.peer = kGone, .signed_in = false},
       .json = R"({"title_key":"error.connect.relay_required.title",)"
               R"("body_key":"error.connect.relay_required.body","params":{},)"
               R"("actions":[{"type":"retry"},{"type":"sign_in"},{"type":"send_logs"}],)"
               R"("blame":"bug","report":true})"},

      // connect.signaling_lost
      {.name = "signaling lost with the server unreachable",
       .code = ConnectSignalingLost,
       .context = {.connectivity = "server_unreachable"},
       .json = R"({"title_key":"error.connect.signaling_lost.server_unreachable.title",)"
               R"("body_key":"error.connect.signaling_lost.server_unreachable.body",)"
               R"("params":{},"actions":[{"type":"check_same_network"}],)"
               R"("blame":"environment","report":false})"},
      {.name = "signaling lost while online",
       .code = ConnectSignalingLost,
       .context = {.connectivity = "online"},
       .json = R"({"title_key":"error.connect.signaling_lost.title",)"
               R"("body_key":"error.connect.signaling_lost.body","params":{},)"
               R"("actions":[{"type":"retry"},{"type":"send_logs"}],"blame":"bug","report":true})"},
      {.name = "connectivity with a trailing blank is not server_unreachable",
       .code = ConnectSignalingLost,
       .context = {.connectivity = "server_unreachable "},
       .json = R"({"title_key":"error.connect.signaling_lost.title",)"
               R"("body_key":"error.connect.signaling_lost.body","params":{},)"
               R"("actions":[{"type":"retry"},{"type":"send_logs"}],"blame":"bug","report":true})"},
      {.name = "connectivity in another case is not server_unreachable",
       .code = ConnectSignalingLost,
       .context = {.connectivity = "Server_Unreachable"},
       .json = R"({"title_key":"error.connect.signaling_lost.title",)"
               R"("body_key":"error.connect.signaling_lost.body","params":{},)"
               R"("actions":[{"type":"retry"},{"type":"send_logs"}],"blame":"bug","report":true})"},
      {.name = "signaling lost does not use the peer rule",
       .code = ConnectSignalingLost,
       .context = {.peer = kGone},
       .json = R"({"title_key":"error.connect.signaling_lost.title",)"
               R"("body_key":"error.connect.signaling_lost.body","params":{},)"
               R"("actions":[{"type":"retry"},{"type":"send_logs"}],"blame":"bug","report":true})"},

      // pairing.timeout
      {.name = "pairing timeout with the peer visible",
       .code = PairingTimeout,
       .context = {.peer = PeerPresence{{"local"}}},
       .json = R"({"title_key":"error.pairing.timeout.title",)"
               R"("body_key":"error.pairing.timeout.body","params":{},)"
               R"("actions":[{"type":"retry"},{"type":"send_logs"}],"blame":"bug","report":true})"},
      {.name = "pairing timeout with the peer no longer visible",
       .code = PairingTimeout,
       .context = {.peer = kGone},
       .json = R"({"title_key":"error.pairing.timeout.title",)"
               R"("body_key":"error.pairing.timeout.body","params":{},)"
               R"("actions":[{"type":"retry"}],"blame":"environment","report":true})"},
  };

  // Each row builds its own record, so row order carries no meaning here, unlike in the code table
  // below. The pairing timeout rows show that a rule may alter the advice without altering the
  // keys: a visible peer adds send_logs and blames a bug, a vanished one leaves retry and blames
  // the environment.
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The record tells what happened to the attempt, the context what the service knew around it.
    // The same record can lead to different advice: ConnectTimeout alone yields the plain keys,
    // and with kGone in the context the peer_gone ones.
    const Diagnosis d = diagnose_failure(record_of(c.code, c.phase, c.journal), c.context);
    // EXPECT lets the remaining rows run after a mismatch. Comparing the serialised form also
    // checks the spelling of blame and action types, which a comparison of Diagnosis values would
    // miss.
    EXPECT_EQ(diagnosis_json(d), c.json);
  }
}

// One catalogue row: what a code yields with no circumstances known. The text members are pieces
// of the expected JSON and are pasted in as they stand, so each must already be valid where it
// lands.
struct CodeCase {
  // Its numeric value has to equal the row's position, which the test checks before using the row.
  ErrorCode code;
  // Written out here instead of being taken from error_code_as_str, so a changed spelling shows up
  // as a mismatch in both keys.
  std::string_view text;
  // A whole JSON array, brackets included, with the actions in the order they are expected.
  std::string_view actions;
  std::string_view blame;
  // True on each bug row and on one environment row, pairing.timeout, so it cannot be derived from
  // the blame alone.
  bool report;
};

// What each code gets when the service had no snapshot of the circumstances.
TEST(DiagnosisCodes, EveryCodeWithoutSnapshot) {
  // An empty array, not an empty string: the text goes straight after the actions member, and
  // nothing there would leave the expected JSON malformed.
  constexpr std::string_view none = "[]";
  constexpr std::string_view retry = R"([{"type":"retry"}])";
  constexpr std::string_view logs = R"([{"type":"send_logs"}])";
  constexpr std::string_view retry_logs = R"([{"type":"retry"},{"type":"send_logs"}])";
  constexpr std::string_view sign_in = R"([{"type":"sign_in"}])";
  constexpr std::string_view network = R"([{"type":"check_same_network"}])";
  constexpr std::string_view awake = R"([{"type":"check_other_device_awake"}])";
  constexpr std::string_view retry_awake =
      R"([{"type":"retry"},{"type":"check_other_device_awake"}])";
  // This action carries a second member, so the section has to match as well as the type;
  // cam.no_permission opens the camera section and spells out its own array.
  constexpr std::string_view storage = R"([{"type":"open_settings","section":"storage"}])";

  // Rows follow the enumeration's numeric order, starting at 0 with TransferConnectionLost. A code
  // inserted in the middle of the enumeration needs its row at the same place, or the position
  // check stops at the first row out of step.
  const std::vector<CodeCase> cases = {
      {TransferConnectionLost, "transfer.connection_lost", retry, "bug", true},
      {TransferHashMismatch, "transfer.hash_mismatch", retry_logs, "bug", true},
      {TransferProtocol, "transfer.protocol", retry_logs, "bug", true},
      {TransferRejected, "transfer.rejected", none, "user_actionable", false},
      {TransferCancelled, "transfer.cancelled", none, "user_actionable", false},
      {TransferRecipientMismatch, "transfer.recipient_mismatch", retry_logs, "bug", true},
      {TransferInvalidPath, "transfer.invalid_path", storage, "user_actionable", false},
      {TransferIo, "transfer.io", retry_logs, "bug", true},
      {TransferCrypto, "transfer.crypto", retry_logs, "bug", true},
      {TransferDatabase, "transfer.database", retry_logs, "bug", true},
      {TransferNotFound, "transfer.not_found", retry_logs, "bug", true},
      {TransferSaveDirFull, "transfer.save_dir_full", storage, "user_actionable", false},
      {TransferSaveDirDenied, "transfer.save_dir_denied", storage, "user_actionable", false},
      {TransferTooLargeForBrowser, "transfer.too_large_for_browser", none, "user_actionable",
       false},
      {TransferVersionMismatch, "transfer.version_mismatch", none, "user_actionable", false},
      {TransferPeerGone, "transfer.peer_gone", retry_awake, "environment", false},
      {TransferBusyPartial, "transfer.busy_partial", retry, "environment", false},
      {TransferCancelledByPeer, "transfer.cancelled_by_peer", none, "user_actionable", false},
      {ConnectAllMethodsFailed, "connect.all_methods_failed", retry_logs, "bug", true},
      {ConnectRelayRequired, "connect.relay_required", retry_logs, "bug", true},
      {ConnectTimeout, "connect.timeout", retry_logs, "bug", true},
      {ConnectNoAddresses, "connect.no_addresses", retry_logs, "bug", true},
      {ConnectSignalingLost, "connect.signaling_lost", retry_logs, "bug", true},
      {ConnectRelayAllocationFailed, "connect.relay_allocation_failed", retry_logs, "bug", true},
      {ConnectSdpFailed, "connect.sdp_failed", retry_logs, "bug", true},
      {ConnectIceFailed, "connect.ice_failed", retry_logs, "bug", true},
      {ConnectTcpFailed, "connect.tcp_failed", retry_logs, "bug", true},
      {ConnectQuicFailed, "connect.quic_failed", retry_logs, "bug", true},
      {DiscoveryBluetoothOff, "discovery.bluetooth_off", R"([{"type":"turn_on_bluetooth"}])",
       "user_actionable", false},
      {DiscoveryBluetoothUnavailable, "discovery.bluetooth_unavailable", none, "environment",
       false},
      {DiscoveryMdnsFailed, "discovery.mdns_failed", logs, "bug", true},
      {DiscoveryRegistrationFailed, "discovery.registration_failed", logs, "bug", true},
      {SignalServerUnreachable, "signal.server_unreachable", network, "environment", false},
      {SignalTokenRejected, "signal.token_rejected", retry_logs, "bug", true},
      {SignalProtocol, "signal.protocol", retry_logs, "bug", true},
      {AuthInvalidCredentials, "auth.invalid_credentials", none, "user_actionable", false},
      {AuthTokenExpired, "auth.token_expired", sign_in, "user_actionable", false},
      {AuthServerError, "auth.server_error", retry_logs, "bug", true},
      {AuthNetwork, "auth.network", none, "environment", false},
      {PasteApplyFailed, "paste.apply_failed", logs, "bug", true},
      {PasteWatchFailed, "paste.watch_failed", logs, "bug", true},
      {PasteMailboxTooLarge, "paste.mailbox_too_large", none, "user_actionable", false},
      {PasteMailboxOpenFailed, "paste.mailbox_open_failed", logs, "bug", true},
      {PasteMailboxUnknownSender, "paste.mailbox_unknown_sender", retry, "environment", false},
      {PasteInstanceKeyChanged, "paste.instance_key_changed", none, "environment", false},
      {PasteSyncDisabled, "paste.sync_disabled", none, "user_actionable", false},
      {PasteNotSignedIn, "paste.not_signed_in", sign_in, "user_actionable", false},
      {PasteNoReachableDevices, "paste.no_reachable_devices", retry, "environment", false},
      {PasteMailboxUnreachable, "paste.mailbox_unreachable", network, "environment", false},
      {PasteStagingFailed, "paste.staging_failed", logs, "bug", true},
      {PasteCoreNotReady, "paste.core_not_ready", logs, "bug", true},
      {CamDesktopUnreachable, "cam.desktop_unreachable",
       R"([{"type":"retry"},{"type":"check_same_network"}])", "bug", true},
      {CamConnectTimeout, "cam.connect_timeout",
       R"([{"type":"retry"},{"type":"check_other_device_awake"}])", "bug", true},
      {CamKeyMismatch, "cam.key_mismatch", logs, "bug", true},
      {CamVersionMismatch, "cam.version_mismatch", none, "user_actionable", false},
      {CamNotPaired, "cam.not_paired", none, "user_actionable", false},
      {CamDesktopOffline, "cam.desktop_offline", awake, "user_actionable", false},
      {CamRelayUnavailable, "cam.relay_unavailable", retry, "bug", true},
      {CamSessionLost, "cam.session_lost", retry, "bug", true},
      {CamStreamStalled, "cam.stream_stalled", retry, "bug", true},
      {CamDegraded, "cam.degraded", logs, "bug", true},
      {CamCameraFailed, "cam.camera_failed", retry, "bug", true},
      {CamUsbFailed, "cam.usb_failed", retry, "bug", true},
      {CamSinkFailed, "cam.sink_failed", logs, "bug", true},
      {CamHelperCrashed, "cam.helper_crashed", logs, "bug", true},
      {CamHelperUnresponsive, "cam.helper_unresponsive", logs, "bug", true},
      {CamRuntimeStartFailed, "cam.runtime_start_failed", logs, "bug", true},
      {CamNoPermission, "cam.no_permission", R"([{"type":"open_settings","section":"camera"}])",
       "user_actionable", false},
      {CamUnexpected, "cam.unexpected", retry, "bug", true},
      {CamDesktopEnded, "cam.desktop_ended", retry, "environment", false},
      {CamDesktopCameraFailed, "cam.desktop_camera_failed", none, "environment", false},
      {CamDesktopNoVideo, "cam.desktop_no_video",
       R"([{"type":"retry"},{"type":"check_same_network"}])", "environment", false},
      {CamDesktopReceiverOff, "cam.desktop_receiver_off", none, "user_actionable", false},
      {PairingPinInvalid, "pairing.pin_invalid", none, "user_actionable", false},
      {PairingPinExpired, "pairing.pin_expired", none, "user_actionable", false},
      {PairingPinConflict, "pairing.pin_conflict", retry_logs, "bug", true},
      {PairingTimeout, "pairing.timeout", retry, "environment", true},
      {PairingWordsMismatch, "pairing.words_mismatch", none, "user_actionable", false},
      {PairingPinUsed, "pairing.pin_used", none, "user_actionable", false},
      {PairingTooManyAttempts, "pairing.too_many_attempts", none, "user_actionable", false},
      {PairingPeerLeft, "pairing.peer_left", none, "environment", false},
      {SubsystemStalled, "subsystem.stalled", logs, "bug", true},
      {SubsystemRespawnExhausted, "subsystem.respawn_exhausted", logs, "bug", true},
      {SubsystemUnavailable, "subsystem.unavailable", none, "environment", false},
      {SubsystemProcessCrashed, "subsystem.process_crashed", logs, "bug", true},
      {Unknown, "unknown", retry_logs, "bug", true},
  };

  // Size and position checks work together. With as many rows as codes and each row's code equal
  // to its index, no code can be missing or doubled. The position check alone would not notice
  // codes left off the end.
  ASSERT_EQ(cases.size(), kErrorCodeCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const CodeCase& c = cases[i];
    SCOPED_TRACE(c.text);
    // ASSERT ends the test at the first misplaced row instead of comparing rows that are out of
    // step. If the rows for TransferHashMismatch and TransferProtocol changed places, index 1
    // would hold value 2 and the test would stop there.
    ASSERT_EQ(static_cast<std::size_t>(c.code), i) << "every code once, in catalogue order";
    // Doubled braces come out as single ones, and argument 0 fills both keys. fmt prints a bool as
    // true or false, which is what JSON needs. The auth.network row gives error.auth.network.title
    // and error.auth.network.body, an empty actions array, blame environment and report false.
    const std::string expected =
        fmt::format(R"({{"title_key":"error.{0}.title","body_key":"error.{0}.body","params":{{}},)"
                    R"("actions":{1},"blame":"{2}","report":{3}}})",
                    c.text, c.actions, c.blame, c.report);
    // Neither phase nor journal nor context is supplied, so no circumstantial rule can match and
    // each code shows its base advice. That is why pairing.timeout expects a lone retry and the
    // environment here.
    EXPECT_EQ(diagnosis_json(diagnose_failure(record_of(c.code), DiagnosisContext{})), expected);
  }
}

// The refused-relay keys belong to the connect codes, signaling loss excepted.
TEST(DiagnosisRefusedRelay, AppliesToExactlyTheNineConnectCodes) {
  // ConnectSignalingLost is the one connect code left out. A new code that falls under the refusal
  // rule has to be added here, since the loop expects codes outside this list not to get the keys.
  const std::vector<ErrorCode> refusable = {
      ConnectAllMethodsFailed,
      ConnectRelayRequired,
      ConnectTimeout,
      ConnectNoAddresses,
      ConnectRelayAllocationFailed,
      ConnectSdpFailed,
      ConnectIceFailed,
      ConnectTcpFailed,
      ConnectQuicFailed,
  };
  // Walks the enumeration by number, which works because its values run from 0 without gaps; the
  // catalogue test asserts that.
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    const auto code = static_cast<ErrorCode>(i);
    SCOPED_TRACE(error_code_as_str(code));
    const bool expected = std::find(refusable.begin(), refusable.end(), code) != refusable.end();
    // Journal and context are the same for each code, so the code alone decides the outcome.
    // kRefusedRelay holds a failed TCP attempt before the refusal, so the refusal need not be the
    // first entry to count.
    const Diagnosis d = diagnose_failure(record_of(code, std::nullopt, kRefusedRelay), {});
    // Comparing two booleans tests both directions: a listed code must have the key, and any other
    // must not. For ConnectSignalingLost expected is false, so the line passes only if its title
    // is something else.
    EXPECT_EQ(d.title_key == "error.relay_denied.title", expected);
    // Checked apart from the title, so a diagnosis that mixes the refusal title with another body
    // is caught.
    EXPECT_EQ(d.body_key == "error.relay_denied.body", expected);
  }
}

// A context and the exact params it has to produce. An empty map asserts that no key appears at
// all, not that params go unchecked.
struct ParamsCase {
  const char* name;
  DiagnosisContext context;
  std::map<std::string, std::string> params;
};

// The same params, whichever rule made the diagnosis.
TEST(DiagnosisParams, FromContextForEveryCode) {
  // peer_name is passed on whenever it is present, even when empty. vpn_hint appears only for a
  // known overlay; false and unknown both leave the key out. The last row also sets peer and
  // changed_recently and gets nothing more for them: those steer the choice of advice but add no
  // params.
  const std::vector<ParamsCase> cases = {
      {"nothing known", {}, {}},
      {"peer name", {.peer_name = "Kitchen laptop"}, {{"peer_name", "Kitchen laptop"}}},
      {"empty peer name is still a name", {.peer_name = ""}, {{"peer_name", ""}}},
      {"overlay interface",
       {.network = NetworkHints{.overlay_interface = true, .changed_recently = std::nullopt}},
       {{"vpn_hint", "true"}}},
      {"no overlay interface gives no hint, not false",
       {.network = NetworkHints{.overlay_interface = false, .changed_recently = true}},
       {}},
      {"overlay unknown", {.network = NetworkHints{}}, {}},
      {"name and overlay",
       {.peer = kVisible,
        .peer_name = "Phone",
        .network = NetworkHints{.overlay_interface = true, .changed_recently = false}},
       {{"peer_name", "Phone"}, {"vpn_hint", "true"}}},
  };
  for (const ParamsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs each context against the whole catalogue, because codes reach their advice by different
    // rules and params must not depend on which one applied. The two traces nest, so a failure
    // prints both the context's name and the code.
    for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
      const auto code = static_cast<ErrorCode>(i);
      SCOPED_TRACE(error_code_as_str(code));
      EXPECT_EQ(diagnose_failure(record_of(code), c.context).params, c.params);
      // With this journal the nine refusable codes pass through the refusal rule as well; for the
      // remaining codes it must change nothing in params.
      EXPECT_EQ(diagnose_failure(record_of(code, std::nullopt, kRefusedRelay), c.context).params,
                c.params);
    }
  }
}

// Only the code, the phase and the journal of a record matter: in particular
// the record's own connectivity is not the service's, and its default blame is
// not the diagnosed one.
TEST(DiagnosisInputs, RecordMembersBeyondCodePhaseAndJournalAreIgnored) {
  // These codes include ones where a wrongly used member would show. ConnectSignalingLost has keys
  // that depend on connectivity, and the diagnosed blame of the lost transfer and the pairing
  // timeout differs from the UserActionable set below.
  const std::vector<ErrorCode> codes = {ConnectSignalingLost, AuthTokenExpired,
                                        TransferConnectionLost, PairingTimeout};
  for (ErrorCode code : codes) {
    SCOPED_TRACE(error_code_as_str(code));
    const FailureRecord bare = record_of(code);
    // A copy keeps code, phase and journal equal, along with id and time, so a difference in
    // advice can only come from the members set next.
    FailureRecord loaded = bare;
    loaded.default_blame = Blame::UserActionable;
    loaded.chain = {"socket closed", "peer reset"};
    loaded.context.direction = FailureDirection::Receive;
    loaded.context.transport = "quic";
    loaded.context.bytes_at_failure = 512;
    // The same text passed in DiagnosisContext would switch the signaling loss to its
    // server_unreachable keys, the single action check_same_network and no report. In the record
    // it must have no effect.
    loaded.context.connectivity = "server_unreachable";
    loaded.context.subsystems = {SubsystemHealth{"discovery", "stalled", 9000, 2, {}, {}}};
    // Both sides get an empty context, so no rule fed by the service can bring the two results
    // together and hide a difference.
    EXPECT_EQ(diagnose_failure(loaded, {}), diagnose_failure(bare, {}));
  }
}

}  // namespace
}  // namespace orb::proto
