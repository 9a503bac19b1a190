// The TLS configurations of QUIC endpoints and dials. Every handshake is TLS 1.3 with
// raw Ed25519 public keys both ways (no certificates, no names), the Ed25519 signature
// scheme only, client authentication required and the application protocol
// "veltrino/1". A peer is who its key says it is: the key is checked while the
// handshake runs and again once it completes (a resumed session skips the first).
//
// A server configuration belongs to one endpoint: its own ticket key (a ticket issued
// before the endpoint restarted cannot be resumed) and its own bounded store of
// ClientHellos that carried early data, so a replayed first flight never delivers its
// early bytes twice. A client configuration per peer keeps that peer's tickets; a
// ticket is kept only once the key it came with was proven. The store-only variant
// keeps the tickets a connection brings but never offers one.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tl/expected.hpp>
#include <vector>

#include "orb/identity/device_identity.h"
#include "orb/mesh/quic/error.h"

namespace orb::mesh {

inline constexpr std::string_view kQuicAlpn = "veltrino/1";
inline constexpr std::string_view kQuicServerName = "veltrino";
// How long a ticket may be resumed, and so how long a ClientHello is remembered.
inline constexpr std::chrono::seconds kQuicTicketLifetime{7200};

// The ClientHellos with early data an endpoint has taken in, each until its ticket
// window ends. A repeat is refused; so is any new one while the store is full (the
// handshake then goes on without early data).
class ClientHelloReplayStore {
 public:
  explicit ClientHelloReplayStore(std::size_t capacity) : capacity_(capacity) {}
  // True when `key` is new and was stored; false for a repeat or a full store.
  bool admit(std::span<const std::uint8_t> key, std::time_t expires, std::time_t now);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::map<std::vector<std::uint8_t>, std::time_t> entries_;
};

// A resumable session of one peer: the TLS library's session data, the peer's
// transport parameters as it sent them, and the key it proved.
struct QuicTicket {
  std::vector<std::uint8_t> session_data;
  std::vector<std::uint8_t> transport_params;
  QuicKey server_key{};
};

// The tickets of one peer, most recent first. Tickets are used once.
class PeerSessionStore {
 public:
  explicit PeerSessionStore(std::size_t capacity = 16) : capacity_(capacity) {}
  void store(QuicTicket ticket);
  std::optional<QuicTicket> take();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::vector<QuicTicket> tickets_;
};

enum class QuicResumption : std::uint8_t { Disabled, PerPeer, StoreOnly };

struct QuicCredential;

struct QuicServerConfig {
  std::shared_ptr<QuicCredential> credential;
  PeerKeyCheck check;
  std::vector<std::uint8_t> ticket_key;  // the library's session ticket key
  std::shared_ptr<ClientHelloReplayStore> replay_store;
  void* anti_replay = nullptr;  // the library's anti-replay context, owned
  // Test hook: the ALPN list to offer instead of "veltrino/1" (empty: none). Only
  // the fixtures of refusal tests set it.
  std::optional<std::vector<std::string>> alpn_override;

  QuicServerConfig() = default;
  QuicServerConfig(const QuicServerConfig&) = delete;
  QuicServerConfig& operator=(const QuicServerConfig&) = delete;
  ~QuicServerConfig();
};

struct QuicClientConfig {
  std::shared_ptr<QuicCredential> credential;  // none: the client presents no key
  PeerKeyCheck check;
  QuicResumption resumption = QuicResumption::Disabled;
  std::shared_ptr<PeerSessionStore> sessions;  // PerPeer and StoreOnly
  std::optional<std::vector<std::string>> alpn_override;  // as on the server
  // Test hook: present the key in a self-signed X.509 certificate and offer only
  // X.509 certificate types, as a client of another kind would.
  bool x509_only = false;
};

// The device's key pair as a raw-public-key credential.
tl::expected<std::shared_ptr<QuicCredential>, TlsConfigError> quic_device_key_credential(
    const identity::DeviceSigningKey& key);

tl::expected<std::shared_ptr<QuicServerConfig>, TlsConfigError> quic_server_config_build(
    const identity::DeviceSigningKey& key, std::size_t replay_capacity = 4096);

tl::expected<std::shared_ptr<QuicClientConfig>, TlsConfigError> quic_client_config_new(
    const identity::DeviceSigningKey& key, std::optional<QuicKey> expected_peer_key,
    QuicResumption resumption, std::shared_ptr<PeerSessionStore> sessions = nullptr);

// With a key: the cached configuration of (own key, peer key), whose store resumes the
// peer's sessions (32 entries, least recently used out). Without: a fresh one that
// never resumes.
tl::expected<std::shared_ptr<QuicClientConfig>, TlsConfigError> quic_client_config_for_peer(
    const identity::DeviceSigningKey& key, std::optional<QuicKey> expected_peer_key);

// The punch form: the cached configuration's store, store-only.
tl::expected<std::shared_ptr<QuicClientConfig>, TlsConfigError> quic_punch_client_config(
    const identity::DeviceSigningKey& key, std::optional<QuicKey> expected_peer_key);

// How many (own key, peer key) entries the configuration cache holds; for tests.
std::size_t quic_client_config_cache_size();

}  // namespace orb::mesh
