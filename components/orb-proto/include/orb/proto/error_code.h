// The catalogue of failure codes. Every failure that reaches a user carries
// exactly one of these; the text form is what travels (JSON, the history store,
// reports, translation keys), the index never leaves a program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace orb::proto {

// Who the failure is thought to lie with.
enum class Blame : std::uint8_t { UserActionable, Environment, Bug };

std::string_view blame_as_str(Blame blame);

enum class ErrorCode : std::uint8_t {
  TransferConnectionLost,
  TransferHashMismatch,
  TransferProtocol,
  TransferRejected,
  TransferCancelled,
  TransferRecipientMismatch,
  TransferInvalidPath,
  TransferIo,
  TransferCrypto,
  TransferDatabase,
  TransferNotFound,
  TransferSaveDirFull,
  TransferSaveDirDenied,
  TransferTooLargeForBrowser,
  TransferVersionMismatch,
  TransferPeerGone,
  TransferBusyPartial,
  TransferCancelledByPeer,
  ConnectAllMethodsFailed,
  ConnectRelayRequired,
  ConnectTimeout,
  ConnectNoAddresses,
  ConnectSignalingLost,
  ConnectRelayAllocationFailed,
  ConnectSdpFailed,
  ConnectIceFailed,
  ConnectTcpFailed,
  ConnectQuicFailed,
  DiscoveryBluetoothOff,
  DiscoveryBluetoothUnavailable,
  DiscoveryMdnsFailed,
  DiscoveryRegistrationFailed,
  SignalServerUnreachable,
  SignalTokenRejected,
  SignalProtocol,
  AuthInvalidCredentials,
  AuthTokenExpired,
  AuthServerError,
  AuthNetwork,
  PasteApplyFailed,
  PasteWatchFailed,
  PasteMailboxTooLarge,
  PasteMailboxOpenFailed,
  PasteMailboxUnknownSender,
  PasteInstanceKeyChanged,
  PasteSyncDisabled,
  PasteNotSignedIn,
  PasteNoReachableDevices,
  PasteMailboxUnreachable,
  PasteStagingFailed,
  PasteCoreNotReady,
  CamDesktopUnreachable,
  CamConnectTimeout,
  CamKeyMismatch,
  CamVersionMismatch,
  CamNotPaired,
  CamDesktopOffline,
  CamRelayUnavailable,
  CamSessionLost,
  CamStreamStalled,
  CamDegraded,
  CamCameraFailed,
  CamUsbFailed,
  CamSinkFailed,
  CamHelperCrashed,
  CamHelperUnresponsive,
  CamRuntimeStartFailed,
  CamNoPermission,
  CamUnexpected,
  CamDesktopEnded,
  CamDesktopCameraFailed,
  CamDesktopNoVideo,
  CamDesktopReceiverOff,
  PairingPinInvalid,
  PairingPinExpired,
  PairingPinConflict,
  PairingTimeout,
  PairingWordsMismatch,
  PairingPinUsed,
  PairingTooManyAttempts,
  PairingPeerLeft,
  SubsystemStalled,
  SubsystemRespawnExhausted,
  SubsystemUnavailable,
  SubsystemProcessCrashed,
  Unknown,
};

inline constexpr std::size_t kErrorCodeCount = 86;

std::string_view error_code_as_str(ErrorCode code);
Blame error_code_default_blame(ErrorCode code);

// The rejected text, kept whole; displayed "unrecognized error code: {text}".
struct UnknownErrorCode {
  std::string text;
  std::string display() const;
};

// Exact, case-sensitive match of the whole text against the catalogue.
tl::expected<ErrorCode, UnknownErrorCode> error_code_parse(std::string_view text);

}  // namespace orb::proto
