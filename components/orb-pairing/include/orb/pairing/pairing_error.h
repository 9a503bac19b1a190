// The failure of one PIN pairing attempt, its catalogue codes and the texts the user
// sees, and the catalogue code of a failed room request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orb/mesh/net/mesh_error.h"
#include "orb/proto/error_code.h"

namespace orb::pairing {

class PairingError {
 public:
  // In this order.
  enum class Kind : std::uint8_t {
    Timeout,
    NotConfirmed,
    PeerDeclined,
    Refused,
    Uncommitted,
    BadPeerKey,
    Transport,
    NotRecorded,
  };

  static PairingError timeout() { return {Kind::Timeout, {}}; }
  static PairingError not_confirmed() { return {Kind::NotConfirmed, {}}; }
  static PairingError peer_declined() { return {Kind::PeerDeclined, {}}; }
  static PairingError refused() { return {Kind::Refused, {}}; }
  static PairingError uncommitted() { return {Kind::Uncommitted, {}}; }
  static PairingError bad_peer_key() { return {Kind::BadPeerKey, {}}; }
  static PairingError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static PairingError not_recorded(std::string text) {
    return {Kind::NotRecorded, std::move(text)};
  }

  Kind kind() const { return kind_; }
  // The text of Transport and NotRecorded; empty for the others.
  const std::string& detail() const { return detail_; }

  // "the peer did not complete pairing in time", ..., "pairing could not be exchanged: {}".
  std::string display() const;
  // The variant's name; Transport and NotRecorded add their quoted text in parentheses.
  std::string debug() const;

  bool operator==(const PairingError&) const = default;

 private:
  PairingError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

proto::ErrorCode pairing_error_code(const PairingError& error);

// What a client shows: the display text, except that Uncommitted reads like Refused.
std::string pairing_error_text(const PairingError& error);

// The code of a failed pin_create or pin_join: Timeout "pairing.timeout"; a server
// error by the first phrase its message holds (case-sensitive): "invalid or expired
// PIN", "room is full", "too many PIN attempts", "creator disconnected", else
// "pairing.pin_conflict"; anything else "signal.server_unreachable".
proto::ErrorCode pin_room_error_code(const mesh::MeshError& error);

}  // namespace orb::pairing
