// The diagnosis of a failure: one table row per code, plus the few rules that
// look at the journal and at what the service knew (peer, network, sign-in)
// when the failure happened. Nothing here can fail; an empty context simply
// makes every test on it false, and the row's own verdict stands.
#include "orb/proto/diagnosis.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace orb::proto {
namespace {

enum class Step : std::uint8_t {
  Retry,
  CheckOtherDeviceAwake,
  CheckSameNetwork,
  TurnOnBluetooth,
  SignIn,
  SendLogs,
  StorageSettings,
  CameraSettings,
};

using Steps = std::span<const Step>;

constexpr Step kRetry[] = {Step::Retry};
constexpr Step kSendLogs[] = {Step::SendLogs};
constexpr Step kSignIn[] = {Step::SignIn};
constexpr Step kCheckSameNetwork[] = {Step::CheckSameNetwork};
constexpr Step kCheckOtherDeviceAwake[] = {Step::CheckOtherDeviceAwake};
constexpr Step kTurnOnBluetooth[] = {Step::TurnOnBluetooth};
constexpr Step kStorageSettings[] = {Step::StorageSettings};
constexpr Step kCameraSettings[] = {Step::CameraSettings};
constexpr Step kRetrySendLogs[] = {Step::Retry, Step::SendLogs};
constexpr Step kRetrySignInSendLogs[] = {Step::Retry, Step::SignIn, Step::SendLogs};
constexpr Step kRetryCheckSameNetwork[] = {Step::Retry, Step::CheckSameNetwork};
constexpr Step kRetryCheckOtherDeviceAwake[] = {Step::Retry, Step::CheckOtherDeviceAwake};
constexpr Step kPeerGoneSteps[] = {Step::CheckOtherDeviceAwake, Step::CheckSameNetwork,
                                   Step::Retry};
constexpr Steps kNone{};

// How a code's row is applied. For every rule the row holds the verdict that
// stands when the context tells nothing the rule looks at.
enum class Rule : std::uint8_t {
  Fixed,           // the row as it stands
  ConnectionLost,  // phase, network change, then the peer rule (row actions as base)
  ConnectPeer,     // refused relay, else the peer rule (row actions as base)
  RelayRequired,   // refused relay, else sign_in offered when known signed out
  SignalingLost,   // the signaling server was known unreachable
  PairingTimeout,  // the peer was still visible
};

struct Verdict {
  Steps actions;
  Blame blame;
  bool report;
  std::string_view word = {};  // context word of the keys; empty for the plain form
};

struct Row {
  ErrorCode code;  // only to check the table's order at compile time
  Verdict verdict;
  Rule rule = Rule::Fixed;
};

constexpr Blame kUser = Blame::UserActionable;
constexpr Blame kEnv = Blame::Environment;
constexpr Blame kBug = Blame::Bug;

using enum ErrorCode;

constexpr Row kRows[] = {
    {TransferConnectionLost, {kRetry, kBug, true}, Rule::ConnectionLost},
    {TransferHashMismatch, {kRetrySendLogs, kBug, true}},
    {TransferProtocol, {kRetrySendLogs, kBug, true}},
    {TransferRejected, {kNone, kUser, false}},
    {TransferCancelled, {kNone, kUser, false}},
    {TransferRecipientMismatch, {kRetrySendLogs, kBug, true}},
    {TransferInvalidPath, {kStorageSettings, kUser, false}},
    {TransferIo, {kRetrySendLogs, kBug, true}},
    {TransferCrypto, {kRetrySendLogs, kBug, true}},
    {TransferDatabase, {kRetrySendLogs, kBug, true}},
    {TransferNotFound, {kRetrySendLogs, kBug, true}},
    {TransferSaveDirFull, {kStorageSettings, kUser, false}},
    {TransferSaveDirDenied, {kStorageSettings, kUser, false}},
    {TransferTooLargeForBrowser, {kNone, kUser, false}},
    {TransferVersionMismatch, {kNone, kUser, false}},
    {TransferPeerGone, {kRetryCheckOtherDeviceAwake, kEnv, false}},
    {TransferBusyPartial, {kRetry, kEnv, false}},
    {TransferCancelledByPeer, {kNone, kUser, false}},
    {ConnectAllMethodsFailed, {kRetrySendLogs, kBug, true}, Rule::ConnectPeer},
    {ConnectRelayRequired, {kRetrySendLogs, kBug, true}, Rule::RelayRequired},
    {ConnectTimeout, {kRetrySendLogs, kBug, true}, Rule::ConnectPeer},
    {ConnectNoAddresses, {kRetrySendLogs, kBug, true}, Rule::ConnectPeer},
    {ConnectSignalingLost, {kRetrySendLogs, kBug, true}, Rule::SignalingLost},
    {ConnectRelayAllocationFailed, {kRetrySendLogs, kBug, true}, Rule::ConnectPeer},
    {ConnectSdpFailed, {kRetrySendLogs, kBug, true}, Rule::ConnectPeer},
    {ConnectIceFailed, {kRetrySendLogs, kBug, true}, Rule::ConnectPeer},
    {ConnectTcpFailed, {kRetrySendLogs, kBug, true}, Rule::ConnectPeer},
    {ConnectQuicFailed, {kRetrySendLogs, kBug, true}, Rule::ConnectPeer},
    {DiscoveryBluetoothOff, {kTurnOnBluetooth, kUser, false}},
    {DiscoveryBluetoothUnavailable, {kNone, kEnv, false}},
    {DiscoveryMdnsFailed, {kSendLogs, kBug, true}},
    {DiscoveryRegistrationFailed, {kSendLogs, kBug, true}},
    {SignalServerUnreachable, {kCheckSameNetwork, kEnv, false}},
    {SignalTokenRejected, {kRetrySendLogs, kBug, true}},
    {SignalProtocol, {kRetrySendLogs, kBug, true}},
    {AuthInvalidCredentials, {kNone, kUser, false}},
    {AuthTokenExpired, {kSignIn, kUser, false}},
    {AuthServerError, {kRetrySendLogs, kBug, true}},
    {AuthNetwork, {kNone, kEnv, false}},
    {PasteApplyFailed, {kSendLogs, kBug, true}},
    {PasteWatchFailed, {kSendLogs, kBug, true}},
    {PasteMailboxTooLarge, {kNone, kUser, false}},
    {PasteMailboxOpenFailed, {kSendLogs, kBug, true}},
    {PasteMailboxUnknownSender, {kRetry, kEnv, false}},
    {PasteInstanceKeyChanged, {kNone, kEnv, false}},
    {PasteSyncDisabled, {kNone, kUser, false}},
    {PasteNotSignedIn, {kSignIn, kUser, false}},
    {PasteNoReachableDevices, {kRetry, kEnv, false}},
    {PasteMailboxUnreachable, {kCheckSameNetwork, kEnv, false}},
    {PasteStagingFailed, {kSendLogs, kBug, true}},
    {PasteCoreNotReady, {kSendLogs, kBug, true}},
    {CamDesktopUnreachable, {kRetryCheckSameNetwork, kBug, true}},
    {CamConnectTimeout, {kRetryCheckOtherDeviceAwake, kBug, true}},
    {CamKeyMismatch, {kSendLogs, kBug, true}},
    {CamVersionMismatch, {kNone, kUser, false}},
    {CamNotPaired, {kNone, kUser, false}},
    {CamDesktopOffline, {kCheckOtherDeviceAwake, kUser, false}},
    {CamRelayUnavailable, {kRetry, kBug, true}},
    {CamSessionLost, {kRetry, kBug, true}},
    {CamStreamStalled, {kRetry, kBug, true}},
    {CamDegraded, {kSendLogs, kBug, true}},
    {CamCameraFailed, {kRetry, kBug, true}},
    {CamUsbFailed, {kRetry, kBug, true}},
    {CamSinkFailed, {kSendLogs, kBug, true}},
    {CamHelperCrashed, {kSendLogs, kBug, true}},
    {CamHelperUnresponsive, {kSendLogs, kBug, true}},
    {CamRuntimeStartFailed, {kSendLogs, kBug, true}},
    {CamNoPermission, {kCameraSettings, kUser, false}},
    {CamUnexpected, {kRetry, kBug, true}},
    {CamDesktopEnded, {kRetry, kEnv, false}},
    {CamDesktopCameraFailed, {kNone, kEnv, false}},
    {CamDesktopNoVideo, {kRetryCheckSameNetwork, kEnv, false}},
    {CamDesktopReceiverOff, {kNone, kUser, false}},
    {PairingPinInvalid, {kNone, kUser, false}},
    {PairingPinExpired, {kNone, kUser, false}},
    {PairingPinConflict, {kRetrySendLogs, kBug, true}},
    {PairingTimeout, {kRetry, kEnv, true}, Rule::PairingTimeout},
    {PairingWordsMismatch, {kNone, kUser, false}},
    {PairingPinUsed, {kNone, kUser, false}},
    {PairingTooManyAttempts, {kNone, kUser, false}},
    {PairingPeerLeft, {kNone, kEnv, false}},
    {SubsystemStalled, {kSendLogs, kBug, true}},
    {SubsystemRespawnExhausted, {kSendLogs, kBug, true}},
    {SubsystemUnavailable, {kNone, kEnv, false}},
    {SubsystemProcessCrashed, {kSendLogs, kBug, true}},
    {Unknown, {kRetrySendLogs, kBug, true}},
};

constexpr bool rows_follow_code_order() {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    if (static_cast<std::size_t>(kRows[i].code) != i) return false;
  }
  return true;
}
static_assert(std::size(kRows) == kErrorCodeCount, "one row per error code");
static_assert(rows_follow_code_order(), "rows are indexed by error code");

bool known_true(const std::optional<bool>& flag) {
  return flag.has_value() && *flag;
}
bool known_false(const std::optional<bool>& flag) {
  return flag.has_value() && !*flag;
}

bool peer_not_visible(const DiagnosisContext& context) {
  return !context.peer.has_value() || context.peer->sources.empty();
}

// A skipped attempt that carries a refusal text means the relay was refused;
// failed or connected attempts never count, whatever their detail says.
bool journal_shows_refused_relay(const std::optional<AttemptJournal>& journal) {
  if (!journal) return false;
  return std::any_of(journal->entries.begin(), journal->entries.end(), [](const AttemptEntry& e) {
    const auto* skipped = std::get_if<attempt_outcome::Skipped>(&e.outcome);
    return skipped != nullptr && skipped->relay_denied.has_value();
  });
}

Verdict peer_rule(const Verdict& unknown_peer, const DiagnosisContext& context) {
  if (!context.peer) return unknown_peer;
  if (!context.peer->sources.empty()) return {kRetrySendLogs, kBug, true, "still_visible"};
  return {kPeerGoneSteps, kEnv, true, "peer_gone"};
}

Verdict apply_rule(const Row& row, const FailureRecord& record, const DiagnosisContext& context) {
  switch (row.rule) {
    case Rule::Fixed:
      return row.verdict;
    case Rule::ConnectionLost:
      if (record.context.phase == FailurePhase::AwaitingAccept) {
        return {kRetry, kEnv, false, "while_deciding"};
      }
      if (context.network && known_true(context.network->changed_recently) &&
          peer_not_visible(context)) {
        return {kRetryCheckSameNetwork, kEnv, true, "network_changed"};
      }
      return peer_rule(row.verdict, context);
    case Rule::ConnectPeer:
      return peer_rule(row.verdict, context);
    case Rule::RelayRequired:
      if (known_false(context.signed_in)) return {kRetrySignInSendLogs, kBug, true};
      return row.verdict;
    case Rule::SignalingLost:
      if (context.connectivity == std::string_view("server_unreachable")) {
        return {kCheckSameNetwork, kEnv, false, "server_unreachable"};
      }
      return row.verdict;
    case Rule::PairingTimeout:
      if (!peer_not_visible(context)) return {kRetrySendLogs, kBug, true};
      return row.verdict;
  }
  return row.verdict;
}

Action to_action(Step step) {
  switch (step) {
    case Step::Retry:
      return action::Retry{};
    case Step::CheckOtherDeviceAwake:
      return action::CheckOtherDeviceAwake{};
    case Step::CheckSameNetwork:
      return action::CheckSameNetwork{};
    case Step::TurnOnBluetooth:
      return action::TurnOnBluetooth{};
    case Step::SignIn:
      return action::SignIn{};
    case Step::SendLogs:
      return action::SendLogs{};
    case Step::StorageSettings:
      return action::OpenSettings{"storage"};
    case Step::CameraSettings:
      return action::OpenSettings{"camera"};
  }
  return action::SendLogs{};
}

Diagnosis make_diagnosis(const Verdict& verdict, std::string title_key, std::string body_key) {
  Diagnosis diagnosis;
  diagnosis.title_key = std::move(title_key);
  diagnosis.body_key = std::move(body_key);
  diagnosis.actions.reserve(verdict.actions.size());
  for (Step step : verdict.actions)
    diagnosis.actions.push_back(to_action(step));
  diagnosis.blame = verdict.blame;
  diagnosis.report = verdict.report;
  return diagnosis;
}

}  // namespace

Diagnosis diagnose_failure(const FailureRecord& record, const DiagnosisContext& context) {
  const Row& row = kRows[static_cast<std::size_t>(record.code)];
  const bool connect_code = row.rule == Rule::ConnectPeer || row.rule == Rule::RelayRequired;

  Diagnosis diagnosis;
  if (connect_code && journal_shows_refused_relay(record.journal)) {
    diagnosis = make_diagnosis({kRetrySendLogs, kBug, true}, "error.relay_denied.title",
                               "error.relay_denied.body");
  } else {
    const Verdict verdict = apply_rule(row, record, context);
    const std::string_view code = error_code_as_str(record.code);
    if (verdict.word.empty()) {
      diagnosis = make_diagnosis(verdict, fmt::format("error.{}.title", code),
                                 fmt::format("error.{}.body", code));
    } else {
      diagnosis = make_diagnosis(verdict, fmt::format("error.{}.{}.title", code, verdict.word),
                                 fmt::format("error.{}.{}.body", code, verdict.word));
    }
  }

  if (context.peer_name) diagnosis.params.emplace("peer_name", *context.peer_name);
  if (context.network && known_true(context.network->overlay_interface)) {
    diagnosis.params.emplace("vpn_hint", "true");
  }
  return diagnosis;
}

}  // namespace orb::proto
