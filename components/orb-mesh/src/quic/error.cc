/*
 * Turns QUIC, TLS configuration and peer key failures into readable text, and decides whether the
 * key a peer presented is acceptable. quic_peer_key_check() takes the presented credential apart
 * and yields either the key or a PeerKeyRejection. That rejection can be logged by
 * quic_peer_key_reject_log() or carried in a QuicError, whose display() includes its text.
 * ed25519_spki() builds the same 44-byte encoding that the check accepts. Nothing here keeps state
 * between calls.
 */
#include "orb/mesh/quic/error.h"

#include <fmt/format.h>

#include <algorithm>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"

namespace orb::mesh {

// Stops at `count` or at the end of `bytes`, whichever comes first, so a short input gives fewer
// digits. Each byte adds its high half and then its low half: 0xa7 becomes "a7".
void hex_append_bytes(std::string& text, std::span<const std::uint8_t> bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < count && i < bytes.size(); ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
}

// Eight bytes make 16 digits. Keys that share their first eight bytes look alike in this form, so
// it is for display; the check below compares whole keys.
std::string key_short_hex(const QuicKey& key) {
  std::string text;
  text.reserve(16);
  hex_append_bytes(text, key, 8);
  return text;
}

// `expected` and `got` are filled in only for a Mismatch; the check leaves them zeroed for the
// other kinds. The return after the switch covers a value outside the enumerators.
std::string PeerKeyRejection::display() const {
  switch (kind) {
    case PeerKeyRejectionKind::NotEd25519:
      return "the credential is not an Ed25519 raw public key";
    case PeerKeyRejectionKind::OwnKey:
      return "the peer presented this device's own key";
    case PeerKeyRejectionKind::Mismatch:
      return fmt::format("expected device {}, got {}", key_short_hex(expected), key_short_hex(got));
  }
  return "the credential is not an Ed25519 raw public key";
}
std::string peer_key_rejection_display(const PeerKeyRejection& rejection) {
  return rejection.display();
}

std::string TlsConfigError::display() const {
  switch (kind) {
    case TlsConfigErrorKind::CredentialUnusable:
      return "device key is not usable as a TLS credential: " + detail;
    case TlsConfigErrorKind::LibraryRejected:
      return "GnuTLS rejected the TLS configuration: " + detail;
    case TlsConfigErrorKind::QuicUnusable:
      return "TLS configuration is unusable for QUIC: " + detail;
  }
  return detail;
}
std::string tls_config_error_display(const TlsConfigError& error) { return error.display(); }

// Which fields count depends on the kind: `address` for Bind and Connect, `attempts` for
// PunchFailed, and `detail` for most others. Config and PeerRefused prefer the nested error's own
// text and fall back to `detail` when there is none.
std::string QuicError::display() const {
  switch (kind) {
    case QuicErrorKind::Config:
      return "QUIC configuration is unusable: " + (config ? config->display() : detail);
    case QuicErrorKind::Bind:
      return fmt::format("could not bind a QUIC endpoint to {}: {}", address, detail);
    case QuicErrorKind::Connect:
      return fmt::format("could not start dialing {}: {}", address, detail);
    case QuicErrorKind::Handshake:
      return "QUIC handshake failed: " + detail;
    case QuicErrorKind::Stream:
      return "QUIC stream failed: " + detail;
    case QuicErrorKind::EndpointClosed:
      return "the QUIC endpoint is no longer accepting connections";
    case QuicErrorKind::NoCandidates:
      return "the peer offered no candidate address worth dialing";
    case QuicErrorKind::NoLocalAddress:
      return "this device has no local address to bind a QUIC endpoint to";
    case QuicErrorKind::NoSharedFamily:
      return "no local endpoint shares an address family with the peer's candidates";
    case QuicErrorKind::PunchFailed:
      return fmt::format("none of the {} punch attempts completed a QUIC handshake", attempts);
    case QuicErrorKind::Relay:
      return "the relay could not carry a QUIC endpoint: " + detail;
    case QuicErrorKind::NoPeerKey:
      return "QUIC handshake completed without a proven peer key";
    case QuicErrorKind::PeerRefused:
      return "QUIC peer identity refused after the handshake: " +
             (rejection ? rejection->display() : detail);
  }
  return detail;
}
std::string quic_error_display(const QuicError& error) { return error.display(); }

// The fixed 12-byte prefix is followed by the 32-byte key, 44 bytes in all. The offset 12 here and
// in the check below must match the prefix's length.
std::array<std::uint8_t, 44> ed25519_spki(const QuicKey& key) {
  std::array<std::uint8_t, 44> spki{};
  std::copy(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), spki.begin());
  std::copy(key.begin(), key.end(), spki.begin() + 12);
  return spki;
}

// Exactly one half of the result is set: the key if it is accepted, the rejection otherwise.
PeerKeyCheckResult quic_peer_key_check(const PeerKeyCheck& check,
                                       std::span<const std::uint8_t> presented) {
  // The length is tested first, because the prefix comparison and the copy below read fixed
  // offsets and would run past a shorter credential.
  if (presented.size() != 44 ||
      !std::equal(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), presented.begin())) {
    return {std::nullopt, PeerKeyRejection{PeerKeyRejectionKind::NotEd25519, {}, {}}};
  }
  QuicKey key{};
  std::copy(presented.begin() + 12, presented.end(), key.begin());
  // Tested before the pin, so a device that reaches itself is reported as OwnKey and not as a
  // mismatch with the peer it expected.
  if (key == check.own_public_key) {
    return {std::nullopt, PeerKeyRejection{PeerKeyRejectionKind::OwnKey, {}, {}}};
  }
  // Without an expected key, a well-formed key other than our own passes, and the caller learns
  // from the result who the peer is.
  if (check.expected_peer_key && *check.expected_peer_key != key) {
    return {std::nullopt,
            PeerKeyRejection{PeerKeyRejectionKind::Mismatch, *check.expected_peer_key, key}};
  }
  return {key, std::nullopt};
}

// Reasons are logged as fixed words that can be searched for, apart from the sentences display()
// gives. Only a mismatch has two keys to show, and they are logged in short form.
void quic_peer_key_reject_log(const PeerKeyRejection& rejection, std::string_view role) {
  constexpr std::string_view kMessage = "rejected QUIC peer credential";
  switch (rejection.kind) {
    case PeerKeyRejectionKind::NotEd25519:
      log::emit(log::Level::Warn, kQuicConfigLogTarget, kMessage, {{"role", role}, {"reason", "not_ed25519"}});
      return;
    case PeerKeyRejectionKind::OwnKey:
      log::emit(log::Level::Warn, kQuicConfigLogTarget, kMessage,
                {{"role", role}, {"reason", "self_handshake"}});
      return;
    case PeerKeyRejectionKind::Mismatch: {
      const std::string expected = key_short_hex(rejection.expected);
      const std::string got = key_short_hex(rejection.got);
      log::emit(log::Level::Warn, kQuicConfigLogTarget, kMessage,
                {{"role", role}, {"reason", "pin_mismatch"}, {"expected", expected}, {"got", got}});
      return;
    }
  }
}

}  // namespace orb::mesh
