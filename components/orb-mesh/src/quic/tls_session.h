// The TLS sessions of single QUIC connections, built from a server or client
// configuration and tied to the endpoint's connection through the session pointer
// the QUIC crypto layer reads. The callbacks of the TLS library (the key check, the
// ClientHello hook, the ticket hook) reach the connection through QuicTlsPeer.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/mesh/quic/error.h"
#include "orb/mesh/quic/tls_config.h"

namespace orb::mesh {

class QuicTlsPeer {
 public:
  QuicTlsPeer() { conn_ref.user_data = this; conn_ref.get_conn = &QuicTlsPeer::conn_of; }
  virtual ~QuicTlsPeer() = default;

  virtual ngtcp2_conn* tls_conn() = 0;
  virtual const PeerKeyCheck& tls_check() const = 0;
  // This device's side of the handshake: "client" when it dialed, "server" otherwise.
  virtual std::string_view tls_role() const = 0;
  // The library's session data of a ticket the server sent (client side).
  virtual void tls_ticket(std::vector<std::uint8_t> session_data) = 0;

  ngtcp2_crypto_conn_ref conn_ref{};

 private:
  static ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QuicTlsPeer*>(ref->user_data)->tls_conn();
  }
};

// A server session of `config` for `peer`; the library's text on failure.
tl::expected<gnutls_session_t, std::string> quic_tls_server_session(QuicServerConfig& config,
                                                                    QuicTlsPeer& peer);
// A client session; `resume` offers that ticket's session.
tl::expected<gnutls_session_t, std::string> quic_tls_client_session(QuicClientConfig& config,
                                                                    QuicTlsPeer& peer,
                                                                    const QuicTicket* resume);

// The re-check after a completed handshake: the peer's first presented credential must
// be an Ed25519 raw key passing `check`.
tl::expected<QuicKey, QuicError> quic_verify_peer_identity(gnutls_session_t session,
                                                           const PeerKeyCheck& check,
                                                           std::string_view role);

// Whether the negotiated application protocol is "veltrino/1".
bool quic_tls_alpn_matches(gnutls_session_t session);
// Whether the server took the early data of this session's first flight.
bool quic_tls_early_data_accepted(gnutls_session_t session);

}  // namespace orb::mesh
