/*
 * Turns pairing failures into what the callers log, show and send: a sentence, a compact debug
 * form and a proto::ErrorCode. The sentences keep every kind apart, while the code mapping folds
 * several kinds together, so a code alone does not tell which check failed. Errors from a PIN room
 * request arrive as a mesh::MeshError instead and are sorted partly by the server's own wording.
 */
#include "orb/pairing/pairing_error.h"

#include <array>
#include <utility>

#include "orb/proto/quoted_text.h"

namespace orb::pairing {
namespace {

// debug() indexes this by the numeric value of Kind, so the names must stand in the order of the
// enumerators.
constexpr std::array<std::string_view, 8> kNames = {
    "Timeout", "NotConfirmed", "PeerDeclined", "Refused",
    "Uncommitted", "BadPeerKey", "Transport", "NotRecorded",
};

}  // namespace

std::string PairingError::display() const {
  switch (kind_) {
    case Kind::Timeout:
      return "the peer did not complete pairing in time";
    case Kind::NotConfirmed:
      return "the words shown on the two devices were not confirmed";
    case Kind::PeerDeclined:
      return "the other device said the words did not match";
    case Kind::Refused:
      return "the PIN did not match";
    case Kind::Uncommitted:
      return "the peer's pairing message did not match what it committed to";
    case Kind::BadPeerKey:
      return "the peer's device key is not a 32-byte Ed25519 key";
    case Kind::Transport:
      return "pairing could not be exchanged: " + detail_;
    case Kind::NotRecorded:
      return "the pairing could not be recorded: " + detail_;
  }
  return {};
}

std::string PairingError::debug() const {
  std::string out(kNames[static_cast<std::size_t>(kind_)]);
  // These two kinds carry a detail, printed quoted in parentheses; the others print as the bare
  // name, such as Timeout.
  if (kind_ == Kind::Transport || kind_ == Kind::NotRecorded) {
    out += '(';
    proto::append_quoted_text(out, detail_);
    out += ')';
  }
  return out;
}

proto::ErrorCode pairing_error_code(const PairingError& error) {
  using Kind = PairingError::Kind;
  switch (error.kind()) {
    case Kind::Timeout:
      return proto::ErrorCode::PairingTimeout;
    case Kind::NotConfirmed:
    case Kind::PeerDeclined:
      return proto::ErrorCode::PairingWordsMismatch;
    case Kind::Refused:
    case Kind::Uncommitted:
    case Kind::BadPeerKey:
      return proto::ErrorCode::PairingPinInvalid;
    case Kind::Transport:
      return proto::ErrorCode::SignalServerUnreachable;
    case Kind::NotRecorded:
      return proto::ErrorCode::PairingPinConflict;
  }
  return proto::ErrorCode::PairingPinInvalid;
}

std::string pairing_error_text(const PairingError& error) {
  // A broken commitment is worded like a wrong PIN here, while display() still tells the two apart
  // for logs.
  if (error.kind() == PairingError::Kind::Uncommitted) return PairingError::refused().display();
  return error.display();
}

proto::ErrorCode pin_room_error_code(const mesh::MeshError& error) {
  using Kind = mesh::MeshError::Kind;
  if (error.kind() == Kind::Timeout) return proto::ErrorCode::PairingTimeout;
  if (error.kind() != Kind::ServerError) return proto::ErrorCode::SignalServerUnreachable;
  static constexpr std::pair<std::string_view, proto::ErrorCode> kPhrases[] = {
      {"invalid or expired PIN", proto::ErrorCode::PairingPinInvalid},
      {"room is full", proto::ErrorCode::PairingPinUsed},
      {"too many PIN attempts", proto::ErrorCode::PairingTooManyAttempts},
      {"creator disconnected", proto::ErrorCode::PairingPeerLeft},
  };
  for (const auto& [phrase, code] : kPhrases) {
    // A substring match, so extra text around a phrase does no harm; a server error with none of
    // them falls through to PairingPinConflict.
    if (error.detail().find(phrase) != std::string::npos) return code;
  }
  return proto::ErrorCode::PairingPinConflict;
}

}  // namespace orb::pairing
