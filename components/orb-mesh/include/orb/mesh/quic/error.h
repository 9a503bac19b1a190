// The failures of the QUIC transport: one QuicError per failed operation, with the two
// error types it carries from the TLS layer (why a configuration could not be built)
// and from the peer check (why a presented key was refused). Every kind has a fixed
// display text; keys appear in texts only as their 16-digit short id.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace orb::mesh {

using QuicKey = std::array<std::uint8_t, 32>;

// Appends the two-digit lower-case hexadecimal form of each of the first `count` bytes.
void hex_append_bytes(std::string& text, std::span<const std::uint8_t> bytes, std::size_t count);
// The first 8 bytes of a key as 16 lower-case hexadecimal digits.
std::string key_short_hex(const QuicKey& key);

enum class PeerKeyRejectionKind : std::uint8_t { NotEd25519, OwnKey, Mismatch };

struct PeerKeyRejection {
  PeerKeyRejectionKind kind = PeerKeyRejectionKind::NotEd25519;
  QuicKey expected{};  // Mismatch only
  QuicKey got{};       // Mismatch only

  std::string display() const;
  bool operator==(const PeerKeyRejection&) const = default;
};
std::string peer_key_rejection_display(const PeerKeyRejection& rejection);

enum class TlsConfigErrorKind : std::uint8_t { CredentialUnusable, LibraryRejected, QuicUnusable };

struct TlsConfigError {
  TlsConfigErrorKind kind = TlsConfigErrorKind::LibraryRejected;
  // CredentialUnusable: the credential error's text; LibraryRejected: the TLS library's
  // error text; QuicUnusable: the QUIC implementation's refusal.
  std::string detail;

  std::string display() const;
  bool operator==(const TlsConfigError&) const = default;
};
std::string tls_config_error_display(const TlsConfigError& error);

enum class QuicErrorKind : std::uint8_t {
  Config,
  Bind,
  Connect,
  Handshake,
  Stream,
  EndpointClosed,
  NoCandidates,
  NoLocalAddress,
  NoSharedFamily,
  PunchFailed,
  Relay,
  NoPeerKey,
  PeerRefused,
};

struct QuicError {
  QuicErrorKind kind = QuicErrorKind::Handshake;
  std::string address;  // Bind, Connect: the socket address as text
  std::string detail;   // Bind: system error; Connect: refusal; Handshake, Stream:
                        // connection error; Relay: the relay error's text
  std::uint64_t attempts = 0;  // PunchFailed
  std::optional<TlsConfigError> config;
  std::optional<PeerKeyRejection> rejection;

  static QuicError of(QuicErrorKind kind) { return QuicError{kind, {}, {}, 0, {}, {}}; }
  static QuicError with_detail(QuicErrorKind kind, std::string detail) {
    return QuicError{kind, {}, std::move(detail), 0, {}, {}};
  }
  // A configuration the TLS layer could not build (dialing or listening).
  static QuicError with_config(TlsConfigError config) {
    return QuicError{QuicErrorKind::Config, {}, {}, 0, std::move(config), {}};
  }

  std::string display() const;
  bool operator==(const QuicError&) const = default;
};
std::string quic_error_display(const QuicError& error);

// The shape of an Ed25519 SubjectPublicKeyInfo: these 12 bytes, then the 32-byte key.
inline constexpr std::array<std::uint8_t, 12> kEd25519SpkiPrefix = {
    0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
std::array<std::uint8_t, 44> ed25519_spki(const QuicKey& key);

// What a handshake must prove: never this device's own key, and the expected key when
// one is given. Immutable once built.
struct PeerKeyCheck {
  QuicKey own_public_key{};
  std::optional<QuicKey> expected_peer_key;
};

// The decision both handshake sides make on the presented credential bytes.
struct PeerKeyCheckResult {
  std::optional<QuicKey> key;
  std::optional<PeerKeyRejection> rejection;
};
PeerKeyCheckResult quic_peer_key_check(const PeerKeyCheck& check,
                                       std::span<const std::uint8_t> presented);

// Logs the refusal of a presented credential (WARN "rejected QUIC peer credential").
void quic_peer_key_reject_log(const PeerKeyRejection& rejection, std::string_view role);

}  // namespace orb::mesh
