/*
 * Turns device keys into GnuTLS credentials, shared server and client configurations, and
 * per-connection TLS sessions for QUIC in which both sides prove themselves with raw Ed25519 keys.
 * A configuration holds the credential and the peer check; the session builders combine it with a
 * QuicTlsPeer, whose address they store as the session pointer so that the library's callbacks can
 * find the connection again. Sessions borrow the credential and, on the server, the anti-replay
 * state, so the configuration and the peer must outlive them. Client configurations for known
 * peers are shared through one mutex-guarded cache, which lets later connections reuse the tickets
 * of earlier ones.
 */
#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/mesh/quic/crypto_provider.h"
#include "orb/mesh/quic/tls_config.h"
#include "quic/tls_session.h"

namespace orb::mesh {

// The device key as the TLS library holds it.
struct QuicCredential {
  // Owned here. It stays null when allocation fails, which is why the destructor tests it before
  // freeing.
  gnutls_certificate_credentials_t credentials = nullptr;
  ~QuicCredential() {
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
  }
};

namespace {


// TLS 1.3 only, the QUIC-capable AEADs, Ed25519 signatures only, raw public keys in
// both directions, and no middlebox compatibility records (QUIC has no record layer).
constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Declared ahead of its definition because the test credentials below install it as their verify
// function.
int verify_presented_key(gnutls_session_t session);

// What a client that knows only certificates offers (the refusal tests' stand-in).
constexpr const char* kX509Priorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:-CTYPE-ALL:+CTYPE-CLI-X509:+CTYPE-SRV-RAWPK:+CTYPE-SRV-X509:"
    "%DISABLE_TLS13_COMPAT_MODE";

std::string library_text(int code) { return gnutls_strerror(code); }

// A throwaway Ed25519 key in a self-signed certificate.
gnutls_certificate_credentials_t x509_test_credentials() {
  // The static initialiser runs once, on the first call, even with several threads calling, and
  // the result is shared by every later session until the process ends.
  static gnutls_certificate_credentials_t credentials = [] {
    gnutls_certificate_credentials_t made = nullptr;
    gnutls_certificate_allocate_credentials(&made);
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, 256, 0);
    gnutls_x509_crt_t certificate = nullptr;
    gnutls_x509_crt_init(&certificate);
    gnutls_x509_crt_set_version(certificate, 3);
    const unsigned char serial = 1;
    gnutls_x509_crt_set_serial(certificate, &serial, 1);
    // The certificate is valid from 60 seconds before its creation to 3600 seconds after. Starting
    // in the past keeps it from looking not yet valid to a peer whose clock runs slightly behind.
    gnutls_x509_crt_set_activation_time(certificate, std::time(nullptr) - 60);
    gnutls_x509_crt_set_expiration_time(certificate, std::time(nullptr) + 3600);
    gnutls_x509_crt_set_key(certificate, key);
    gnutls_x509_crt_set_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0, "peer", 4);
    // The certificate is its own issuer and is signed with its own key. Signing has to come last,
    // since the signature covers the fields set above.
    gnutls_x509_crt_sign2(certificate, certificate, key, GNUTLS_DIG_SHA512, 0);
    gnutls_certificate_set_x509_key(made, &certificate, 1, key);
    gnutls_certificate_set_verify_function(made, verify_presented_key);
    // The credentials keep their own copies of certificate and key, so both local handles can be
    // released here.
    gnutls_x509_crt_deinit(certificate);
    gnutls_x509_privkey_deinit(key);
    return made;
  }();
  return credentials;
}

// The session pointer holds the address of the peer's conn_ref, not of the peer, because the
// ngtcp2 crypto layer reads that same pointer as an ngtcp2_crypto_conn_ref. The QuicTlsPeer
// constructor stores itself in user_data, which leads back to the object. The result is null as
// long as no session pointer is set.
QuicTlsPeer* peer_of(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return ref == nullptr ? nullptr : static_cast<QuicTlsPeer*>(ref->user_data);
}

// The key check inside the handshake, for whichever side this session is.
int verify_presented_key(gnutls_session_t session) {
  QuicTlsPeer* peer = peer_of(session);
  // Without a connection there is no PeerKeyCheck to apply, so the handshake is refused rather
  // than let through.
  if (peer == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned count = 0;
  const gnutls_datum_t* presented = gnutls_certificate_get_peers(session, &count);
  std::span<const std::uint8_t> bytes;
  // Only a raw public key is passed on. If the peer presented nothing, or an X.509 certificate,
  // the span stays empty and quic_peer_key_check decides on empty input, so such cases go through
  // the same rejection and logging path as a wrong key.
  if (presented != nullptr && count > 0 &&
      gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) == GNUTLS_CRT_RAWPK) {
    bytes = std::span<const std::uint8_t>(presented[0].data, presented[0].size);
  }
  const auto result = quic_peer_key_check(peer->tls_check(), bytes);
  if (result.rejection) {
    quic_peer_key_reject_log(*result.rejection, peer->tls_role());
    // A nonzero result makes GnuTLS abort the handshake, so a refused peer never reaches a
    // completed session.
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

// Sets the protocol names a session offers or accepts. No override means kQuicAlpn alone, while an
// override holding an empty list means that ALPN is not configured at all, and that counts as
// success.
int alpn_set(gnutls_session_t session, const std::optional<std::vector<std::string>>& override,
             unsigned flags) {
  std::vector<gnutls_datum_t> list;
  std::vector<std::string> names = override.value_or(std::vector<std::string>{std::string(kQuicAlpn)});
  if (names.empty()) return 0;
  // Each datum points into the string it was made from, so the loop must take the names by
  // reference and the vector must stay unchanged until the library call below has returned.
  for (auto& name : names) {
    list.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(name.data()),
                                  static_cast<unsigned>(name.size())});
  }
  return gnutls_alpn_set_protocols(session, list.data(), static_cast<unsigned>(list.size()), flags);
}

// The server refuses a ClientHello that did not agree on "veltrino/1".
int server_hello_hook(gnutls_session_t session, unsigned /*htype*/, unsigned /*when*/,
                      unsigned /*incoming*/, const gnutls_datum_t* /*message*/) {
  // The hook runs after the ClientHello has been processed, when the selected protocol is known.
  // The comparison is with kQuicAlpn and not with the configuration's override, so a server given
  // other names refuses even a client that agreed on one of them.
  return quic_tls_alpn_matches(session) ? 0 : GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

// Hands a received session ticket to the connection as serialised session data. Every path returns
// 0, because a ticket that cannot be kept only costs a later resumption and must not break the
// running connection.
int client_ticket_hook(gnutls_session_t session, unsigned /*htype*/, unsigned /*when*/,
                       unsigned incoming, const gnutls_datum_t* /*message*/) {
  if (!incoming) return 0;
  QuicTlsPeer* peer = peer_of(session);
  if (peer == nullptr) return 0;
  gnutls_datum_t data{};
  if (gnutls_session_get_data2(session, &data) != 0) return 0;
  // The library allocated this buffer, so the bytes are copied out and the original is released
  // with gnutls_free.
  std::vector<std::uint8_t> bytes(data.data, data.data + data.size);
  gnutls_free(data.data);
  peer->tls_ticket(std::move(bytes));
  return 0;
}

// GnuTLS calls this for each ClientHello carrying early data that it checks for replay. A repeated
// key and a full store both come back as GNUTLS_E_DB_ENTRY_EXISTS, which makes the library reject
// the early data; the handshake itself can still go on without it.
int replay_store_add(void* pointer, time_t expires, const gnutls_datum_t* key,
                     const gnutls_datum_t* /*data*/) {
  auto* store = static_cast<ClientHelloReplayStore*>(pointer);
  const bool admitted = store->admit(std::span<const std::uint8_t>(key->data, key->size), expires,
                                     std::time(nullptr));
  return admitted ? 0 : GNUTLS_E_DB_ENTRY_EXISTS;
}

// A cached configuration with the stamp of its latest use. The stamp comes from the cache's
// counter, not from a clock, so no two entries share one and the oldest is unambiguous.
struct CacheEntry {
  std::shared_ptr<QuicClientConfig> config;
  std::uint64_t last_use = 0;
};

// The mutex guards both the map and the counter. The map key is the pair of own public key and
// peer key, so two local identities dialing the same peer get separate configurations and separate
// tickets.
struct ClientConfigCache {
  std::mutex mutex;
  std::map<std::pair<QuicKey, QuicKey>, CacheEntry> entries;
  std::uint64_t counter = 0;
};

ClientConfigCache& client_config_cache() {
  static ClientConfigCache cache;
  return cache;
}

constexpr std::size_t kClientConfigCacheCapacity = 32;

QuicKey key_of(std::span<const std::uint8_t, 32> bytes) {
  QuicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

}  // namespace

// Returns true only for the first sighting of a key while its entry lasts. Expired entries are
// removed first, so they neither block a key nor take up room: an entry expiring at 100 still
// blocks at 99 and is gone at 100. A repeated key keeps its original expiry.
bool ClientHelloReplayStore::admit(std::span<const std::uint8_t> key, std::time_t expires,
                                   std::time_t now) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.second <= now; });
  std::vector<std::uint8_t> stored(key.begin(), key.end());
  if (entries_.contains(stored)) return false;
  // A full store refuses the new key instead of evicting an old one, since a forgotten key could
  // be replayed. A capacity of 0 therefore refuses everything.
  if (entries_.size() >= capacity_) return false;
  entries_.emplace(std::move(stored), expires);
  return true;
}

std::size_t ClientHelloReplayStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Keeps tickets newest first. When the capacity is exceeded, the resize cuts from the back and so
// drops the oldest; with a capacity of 2, storing A, B and C leaves C and B.
void PeerSessionStore::store(QuicTicket ticket) {
  std::lock_guard lock(mutex_);
  tickets_.insert(tickets_.begin(), std::move(ticket));
  if (tickets_.size() > capacity_) tickets_.resize(capacity_);
}

// Hands out the newest ticket and removes it, so no ticket is offered by two connections. Returns
// nothing when the store is empty.
std::optional<QuicTicket> PeerSessionStore::take() {
  std::lock_guard lock(mutex_);
  if (tickets_.empty()) return std::nullopt;
  QuicTicket ticket = std::move(tickets_.front());
  tickets_.erase(tickets_.begin());
  return ticket;
}

std::size_t PeerSessionStore::size() const {
  std::lock_guard lock(mutex_);
  return tickets_.size();
}

// The anti-replay handle is null if building the configuration failed before it was created. It is
// released in the destructor body, while the replay store it points to still exists, because
// members are destroyed only afterwards. The ticket key is overwritten before its memory is given
// back.
QuicServerConfig::~QuicServerConfig() {
  if (anti_replay != nullptr) gnutls_anti_replay_deinit(static_cast<gnutls_anti_replay_t>(anti_replay));
  std::fill(ticket_key.begin(), ticket_key.end(), 0);
}

// Imports the device key as a raw public key with its private half and attaches the handshake
// check. If a step fails, the shared QuicCredential frees whatever was already allocated.
tl::expected<std::shared_ptr<QuicCredential>, TlsConfigError> quic_device_key_credential(
    const identity::DeviceSigningKey& key) {
  crypto_provider_install_once();
  auto credential = std::make_shared<QuicCredential>();
  int result = gnutls_certificate_allocate_credentials(&credential->credentials);
  if (result != 0) {
    return tl::make_unexpected(TlsConfigError{TlsConfigErrorKind::LibraryRejected, library_text(result)});
  }
  auto spki = ed25519_spki(key_of(key.public_key()));
  // PKCS#8 of an Ed25519 secret: a fixed 16-byte header, then the 32-byte seed.
  std::array<std::uint8_t, 48> pkcs8 = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                        0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  // The seed fills bytes 16 to 47, directly behind the header, which makes up the 48 bytes of the
  // array.
  std::copy(key.secret().begin(), key.secret().end(), pkcs8.begin() + 16);
  gnutls_datum_t spki_datum{spki.data(), static_cast<unsigned>(spki.size())};
  gnutls_datum_t key_datum{pkcs8.data(), static_cast<unsigned>(pkcs8.size())};
  result = gnutls_certificate_set_rawpk_key_mem(credential->credentials, &spki_datum, &key_datum,
                                                GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0, 0);
  // The stack copy of the secret is wiped before the result is examined, so the failure path does
  // not leave it behind either.
  std::fill(pkcs8.begin(), pkcs8.end(), 0);
  if (result < 0) {
    return tl::make_unexpected(TlsConfigError{
        TlsConfigErrorKind::CredentialUnusable,
        "crypto provider rejected the device key: " + library_text(result)});
  }
  // The check belongs to the credential, so it runs in every session that uses it, on the server
  // and on the client side alike.
  gnutls_certificate_set_verify_function(credential->credentials, verify_presented_key);
  return credential;
}

tl::expected<std::shared_ptr<QuicServerConfig>, TlsConfigError> quic_server_config_build(
    const identity::DeviceSigningKey& key, std::size_t replay_capacity) {
  auto credential = quic_device_key_credential(key);
  if (!credential) return tl::make_unexpected(credential.error());
  auto config = std::make_shared<QuicServerConfig>();
  config->credential = std::move(*credential);
  // No expected key is set, since a server does not know in advance which peer will dial.
  config->check = PeerKeyCheck{key_of(key.public_key()), std::nullopt};
  gnutls_datum_t ticket_key{};
  // The ticket key is generated afresh for each configuration, so tickets issued under one server
  // configuration cannot be resumed under another.
  int result = gnutls_session_ticket_key_generate(&ticket_key);
  if (result != 0) {
    return tl::make_unexpected(TlsConfigError{TlsConfigErrorKind::LibraryRejected, library_text(result)});
  }
  config->ticket_key.assign(ticket_key.data, ticket_key.data + ticket_key.size);
  // The key now lives in the configuration, so the library's buffer is cleared before it is freed.
  gnutls_memset(ticket_key.data, 0, ticket_key.size);
  gnutls_free(ticket_key.data);
  config->replay_store = std::make_shared<ClientHelloReplayStore>(replay_capacity);
  gnutls_anti_replay_t anti_replay = nullptr;
  result = gnutls_anti_replay_init(&anti_replay);
  if (result != 0) {
    return tl::make_unexpected(TlsConfigError{TlsConfigErrorKind::LibraryRejected, library_text(result)});
  }
  // Stored right after creation, so that the configuration's destructor owns the handle from here
  // on.
  config->anti_replay = anti_replay;
  // The window is given in milliseconds and the ticket lifetime in seconds, hence the factor: a
  // lifetime of 60 would give 60000.
  gnutls_anti_replay_set_window(anti_replay,
                                static_cast<unsigned>(kQuicTicketLifetime.count() * 1000));
  gnutls_anti_replay_set_add_function(anti_replay, replay_store_add);
  // The library gets a bare pointer to the store. The configuration owns both the store and the
  // anti-replay handle, which keeps the pointer valid for as long as the handle exists.
  gnutls_anti_replay_set_ptr(anti_replay, config->replay_store.get());
  return config;
}

// Builds a client configuration that is not cached. With resumption disabled the given ticket
// store is ignored; otherwise the caller's store is used, or a new one for 16 tickets if none was
// passed.
tl::expected<std::shared_ptr<QuicClientConfig>, TlsConfigError> quic_client_config_new(
    const identity::DeviceSigningKey& key, std::optional<QuicKey> expected_peer_key,
    QuicResumption resumption, std::shared_ptr<PeerSessionStore> sessions) {
  auto credential = quic_device_key_credential(key);
  if (!credential) return tl::make_unexpected(credential.error());
  auto config = std::make_shared<QuicClientConfig>();
  config->credential = std::move(*credential);
  config->check = PeerKeyCheck{key_of(key.public_key()), expected_peer_key};
  config->resumption = resumption;
  if (resumption != QuicResumption::Disabled) {
    config->sessions = sessions ? std::move(sessions) : std::make_shared<PeerSessionStore>(16);
  }
  return config;
}

// Returns the shared configuration for a pair of own and peer key, building it on first use.
// Without an expected key there is nothing to index by, so the caller gets a fresh configuration
// with resumption disabled.
tl::expected<std::shared_ptr<QuicClientConfig>, TlsConfigError> quic_client_config_for_peer(
    const identity::DeviceSigningKey& key, std::optional<QuicKey> expected_peer_key) {
  if (!expected_peer_key) {
    return quic_client_config_new(key, std::nullopt, QuicResumption::Disabled);
  }
  auto& cache = client_config_cache();
  // The lock is held across the build as well, so two threads dialing the same new peer end up
  // with one configuration and one ticket store.
  std::lock_guard lock(cache.mutex);
  const std::uint64_t stamp = ++cache.counter;
  const auto cache_key = std::pair{key_of(key.public_key()), *expected_peer_key};
  if (auto found = cache.entries.find(cache_key); found != cache.entries.end()) {
    found->second.last_use = stamp;
    return found->second.config;
  }
  auto built = quic_client_config_new(key, expected_peer_key, QuicResumption::PerPeer);
  // A failure is not cached, so the next call tries again.
  if (!built) return built;
  // With 32 entries present, a new pair first evicts the one with the smallest stamp. Connections
  // still holding the evicted configuration keep it alive through their shared pointer, but the
  // next dial to that peer builds a new one.
  if (cache.entries.size() >= kClientConfigCacheCapacity) {
    auto oldest = std::min_element(cache.entries.begin(), cache.entries.end(),
                                   [](const auto& a, const auto& b) {
                                     return a.second.last_use < b.second.last_use;
                                   });
    cache.entries.erase(oldest);
  }
  cache.entries.emplace(cache_key, CacheEntry{*built, stamp});
  return built;
}

tl::expected<std::shared_ptr<QuicClientConfig>, TlsConfigError> quic_punch_client_config(
    const identity::DeviceSigningKey& key, std::optional<QuicKey> expected_peer_key) {
  if (!expected_peer_key) {
    return quic_client_config_new(key, std::nullopt, QuicResumption::Disabled);
  }
  auto cached = quic_client_config_for_peer(key, expected_peer_key);
  if (!cached) return cached;
  // The copy shares the credential and the ticket store with the cached configuration, so tickets
  // received on a punched connection are there for later normal dials. Changing resumption on the
  // cached object itself would alter it for all its other users.
  auto copy = std::make_shared<QuicClientConfig>(**cached);
  copy->resumption = QuicResumption::StoreOnly;
  return copy;
}

std::size_t quic_client_config_cache_size() {
  auto& cache = client_config_cache();
  std::lock_guard lock(cache.mutex);
  return cache.entries.size();
}

// Creates a server session ready for its handshake. After gnutls_init has succeeded, each failure
// path must free the session; ownership passes to the caller only on success.
tl::expected<gnutls_session_t, std::string> quic_tls_server_session(QuicServerConfig& config,
                                                                    QuicTlsPeer& peer) {
  gnutls_session_t session = nullptr;
  // Raw public keys have to be enabled at creation for the raw key types in the priority string to
  // work. QUIC does not use the EndOfEarlyData message, so it is switched off.
  int result = gnutls_init(&session, GNUTLS_SERVER | GNUTLS_ENABLE_RAWPK |
                                         GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (result != 0) return tl::make_unexpected(library_text(result));
  const auto fail = [&](int code) {
    gnutls_deinit(session);
    return tl::make_unexpected(library_text(code));
  };
  const char* error_position = nullptr;
  if ((result = gnutls_priority_set_direct(session, kPriorities, &error_position)) != 0) {
    return fail(result);
  }
  // This helper's result is not a GnuTLS error code, so a fixed text is returned instead of going
  // through fail.
  if ((result = ngtcp2_crypto_gnutls_configure_server_session(session)) != 0) {
    gnutls_deinit(session);
    return tl::make_unexpected(std::string("the QUIC layer refused the TLS session"));
  }
  gnutls_datum_t ticket_key{config.ticket_key.data(),
                            static_cast<unsigned>(config.ticket_key.size())};
  if ((result = gnutls_session_ticket_enable_server(session, &ticket_key)) != 0) return fail(result);
  // All sessions of this configuration share one anti-replay state, so a ClientHello repeated on a
  // different connection is noticed too.
  gnutls_anti_replay_enable(session, static_cast<gnutls_anti_replay_t>(config.anti_replay));
  gnutls_db_set_cache_expiration(session, static_cast<int>(kQuicTicketLifetime.count()));
  // QUIC carries any amount of early data; the transport limits it by flow control.
  gnutls_record_set_max_early_data_size(session, 0xffffffffu);
  if ((result = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE,
                                       config.credential->credentials)) != 0) {
    return fail(result);
  }
  // A client that presents no key at all fails the handshake here, which includes the keyless
  // client built below.
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  // The mandatory flag covers a client whose protocol list has no match. A client that sends no
  // list at all is caught by the hook installed next.
  if ((result = alpn_set(session, config.alpn_override, GNUTLS_ALPN_MANDATORY)) != 0) {
    return fail(result);
  }
  gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                     server_hello_hook);
  // The session keeps this address, so the peer must neither move nor be destroyed while the
  // session is in use.
  gnutls_session_set_ptr(session, &peer.conn_ref);
  return session;
}

// Creates a client session along the same lines as the server one. The credential is chosen in a
// fixed order: the X.509 test credential if x509_only is set, then the device key, then a shared
// credential that holds no key.
tl::expected<gnutls_session_t, std::string> quic_tls_client_session(QuicClientConfig& config,
                                                                    QuicTlsPeer& peer,
                                                                    const QuicTicket* resume) {
  gnutls_session_t session = nullptr;
  int result = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_ENABLE_RAWPK |
                                         GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (result != 0) return tl::make_unexpected(library_text(result));
  const auto fail = [&](int code) {
    gnutls_deinit(session);
    return tl::make_unexpected(library_text(code));
  };
  const char* error_position = nullptr;
  if ((result = gnutls_priority_set_direct(session, config.x509_only ? kX509Priorities : kPriorities,
                                           &error_position)) != 0) {
    return fail(result);
  }
  if ((result = ngtcp2_crypto_gnutls_configure_client_session(session)) != 0) {
    gnutls_deinit(session);
    return tl::make_unexpected(std::string("the QUIC layer refused the TLS session"));
  }
  gnutls_certificate_credentials_t credentials = nullptr;
  if (config.x509_only) {
    credentials = x509_test_credentials();
  } else if (config.credential) {
    credentials = config.credential->credentials;
  } else {
    // A client without a key still checks the server's; it just presents nothing.
    static const auto keyless = [] {
      auto credential = std::make_shared<QuicCredential>();
      gnutls_certificate_allocate_credentials(&credential->credentials);
      gnutls_certificate_set_verify_function(credential->credentials, verify_presented_key);
      return credential;
    }();
    credentials = keyless->credentials;
  }
  if ((result = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials)) != 0) {
    return fail(result);
  }
  if ((result = alpn_set(session, config.alpn_override, 0)) != 0) return fail(result);
  if ((result = gnutls_server_name_set(session, GNUTLS_NAME_DNS, kQuicServerName.data(),
                                       kQuicServerName.size())) != 0) {
    return fail(result);
  }
  // Resumption is only an optimisation, so stored data the library rejects is logged and the
  // session goes on to a full handshake. The data has to be set before the handshake starts.
  if (resume != nullptr) {
    if (gnutls_session_set_data(session, resume->session_data.data(),
                                resume->session_data.size()) != 0) {
      log::emit(log::Level::Debug, kQuicLogTarget, "a stored QUIC session could not be resumed");
    }
  }
  // StoreOnly passes this test too, so a punched connection still collects tickets.
  if (config.resumption != QuicResumption::Disabled) {
    gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET,
                                       GNUTLS_HOOK_POST, client_ticket_hook);
  }
  gnutls_session_set_ptr(session, &peer.conn_ref);
  return session;
}

tl::expected<QuicKey, QuicError> quic_verify_peer_identity(gnutls_session_t session,
                                                           const PeerKeyCheck& check,
                                                           std::string_view role) {
  unsigned count = 0;
  const gnutls_datum_t* presented = gnutls_certificate_get_peers(session, &count);
  // An Ed25519 public key in this encoding is 44 bytes, a 12-byte prefix and the 32-byte key. The
  // size is tested before memcmp, which keeps the comparison inside the presented data.
  if (presented == nullptr || count == 0 || presented[0].size != 44 ||
      gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK ||
      std::memcmp(presented[0].data, kEd25519SpkiPrefix.data(), kEd25519SpkiPrefix.size()) != 0) {
    return tl::make_unexpected(QuicError::of(QuicErrorKind::NoPeerKey));
  }
  const auto result =
      quic_peer_key_check(check, std::span<const std::uint8_t>(presented[0].data, presented[0].size));
  if (result.rejection) {
    log::emit(log::Level::Warn, kQuicLogTarget,
              "refused the peer identity a completed QUIC handshake reported",
              {{"role", role}, {"rejection", result.rejection->display()}});
    QuicError error = QuicError::of(QuicErrorKind::PeerRefused);
    error.rejection = result.rejection;
    return tl::make_unexpected(std::move(error));
  }
  // Relies on quic_peer_key_check supplying a key whenever it reports no rejection.
  return *result.key;
}

// A session in which no protocol was negotiated counts as a mismatch.
bool quic_tls_alpn_matches(gnutls_session_t session) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return false;
  return std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) == kQuicAlpn;
}

// Becomes meaningful on a client once the server's answer has been processed; until then the flag
// is unset.
bool quic_tls_early_data_accepted(gnutls_session_t session) {
  return (gnutls_session_get_flags(session) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
}

}  // namespace orb::mesh
