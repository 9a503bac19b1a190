/*
 * Runs one DTLS 1.2 session on OpenSSL without touching a socket. Received datagrams go into a
 * memory BIO through handle_datagram, and what OpenSSL writes lands in outgoing_ through a custom
 * BIO, to be collected with poll_datagram. The client side needs start to produce its first
 * flight, while a server is driven by the first datagram it gets. The peer is authenticated by
 * comparing its certificate with the fingerprint given to create. Once connected,
 * read_application_data has to follow each incoming datagram, as it both decrypts and empties the
 * read BIO.
 */
#include "orb/webrtc/dtls_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace orb::webrtc {
namespace {

constexpr const char* kCipherList = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305";

// The slot is reserved once, on first use, and leads the static verify callback from an SSL back
// to its transport.
int transport_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Each write is one datagram, so nothing is ever pending and a flush has nothing to do.
long datagram_control(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// BIO_write refuses a BIO whose init flag is unset, and a custom method has to set it itself.
int datagram_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Reports the oldest queued error and drops the rest, because entries left in the queue would
// mislead a later SSL_get_error.
std::string last_openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "DTLS handshake failed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

// Reporting the full length tells OpenSSL that the write completed, so it never has to retry one.
int DtlsTransport::write_datagram(BIO* bio, const char* data, int length) {
  auto* transport = static_cast<DtlsTransport*>(BIO_get_data(bio));
  transport->outgoing_.emplace_back(data, data + length);
  return length;
}

BIO_METHOD* DtlsTransport::datagram_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "datagram queue");
    BIO_meth_set_write(made, &DtlsTransport::write_datagram);
    BIO_meth_set_ctrl(made, datagram_control);
    BIO_meth_set_create(made, datagram_create);
    return made;
  }();
  return method;
}

// The incoming verdict is ignored and replaced by the fingerprint comparison. Returning 0 aborts
// the handshake, and the flag lets drive_handshake name the mismatch instead of a generic OpenSSL
// error.
int DtlsTransport::verify_peer(int, X509_STORE_CTX* store) {
  // The certificate is self-signed, so the chain check always fails: what counts is
  // that it is the certificate the session description named.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* transport = static_cast<DtlsTransport*>(SSL_get_ex_data(ssl, transport_index()));
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  if (certificate == nullptr || certificate_fingerprint(certificate) != transport->remote_fingerprint_) {
    transport->fingerprint_mismatch_ = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  // Overwrites the self-signed error, so the session's stored verify result becomes OK too.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

DtlsTransport::DtlsTransport(bool client, const Fingerprint& remote_fingerprint)
    : client_(client), remote_fingerprint_(remote_fingerprint) {}

// SSL_free also releases both BIOs, whose ownership SSL_set_bio passed to the session.
DtlsTransport::~DtlsTransport() {
  SSL_free(ssl_);
  SSL_CTX_free(context_);
}

tl::expected<std::unique_ptr<DtlsTransport>, WebRtcError> DtlsTransport::create(
    const DtlsCertificate& certificate, bool client, const Fingerprint& remote_fingerprint) {
  // Allocated before any setup because its address is stored in the SSL and in the write BIO; the
  // object must not move afterwards.
  std::unique_ptr<DtlsTransport> transport(new DtlsTransport(client, remote_fingerprint));
  const auto failed = [] {
    return tl::unexpected(WebRtcError{"could not set up DTLS: " + last_openssl_error()});
  };
  transport->context_ = SSL_CTX_new(DTLS_method());
  SSL_CTX* context = transport->context_;
  if (context == nullptr) return failed();
  if (SSL_CTX_set_min_proto_version(context, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(context, kCipherList) != 1 ||
      SSL_CTX_use_certificate(context, certificate.certificate()) != 1 ||
      SSL_CTX_use_PrivateKey(context, certificate.key()) != 1)
    return failed();
  // The queue BIO cannot answer an MTU query, so the query is switched off and DTLS_set_link_mtu
  // below sets the size.
  SSL_CTX_set_options(context, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  // The second flag makes a server reject a client that sends no certificate, which would leave
  // nothing to compare.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &DtlsTransport::verify_peer);

  transport->ssl_ = SSL_new(context);
  SSL* ssl = transport->ssl_;
  if (ssl == nullptr) return failed();
  SSL_set_ex_data(ssl, transport_index(), transport.get());
  BIO* read_bio = BIO_new(BIO_s_mem());
  // An empty memory BIO must report "retry" (-1), not end of file (0), or waiting for the next
  // datagram would look like a broken connection.
  BIO_set_mem_eof_return(read_bio, -1);
  BIO* write_bio = BIO_new(datagram_method());
  BIO_set_data(write_bio, transport.get());
  SSL_set_bio(ssl, read_bio, write_bio);
  DTLS_set_link_mtu(ssl, kDtlsLinkMtu);
  if (client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  return transport;
}

void DtlsTransport::start() {
  if (client_ && state_ == DtlsState::Handshaking) drive_handshake();
}

// The first failure wins: later ones keep the original reason.
void DtlsTransport::fail(std::string reason) {
  if (state_ == DtlsState::Failed) return;
  state_ = DtlsState::Failed;
  failure_ = std::move(reason);
}

void DtlsTransport::drive_handshake() {
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    // The comparison is repeated on the finished session, so Connected does not depend on the
    // callback alone.
    X509* peer = SSL_get0_peer_certificate(ssl_);
    if (peer == nullptr || certificate_fingerprint(peer) != remote_fingerprint_) {
      fail("the peer's certificate does not match its fingerprint");
      return;
    }
    state_ = DtlsState::Connected;
    return;
  }
  const int error = SSL_get_error(ssl_, result);
  // The usual result between flights: the state stays Handshaking until another datagram or the
  // retransmission timer.
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return;
  }
  fail(fingerprint_mismatch_ ? "the peer's certificate does not match its fingerprint" : last_openssl_error());
}

void DtlsTransport::handle_datagram(std::span<const std::uint8_t> datagram) {
  if (state_ == DtlsState::Failed || state_ == DtlsState::Closed || datagram.empty()) return;
  BIO_write(SSL_get_rbio(ssl_), datagram.data(), static_cast<int>(datagram.size()));
  if (state_ == DtlsState::Handshaking) drive_handshake();
}

// SSL_read returns data from one record at a time, and the buffer exceeds the 16384-byte record
// limit, so each entry is one whole record.
std::deque<Bytes> DtlsTransport::read_application_data() {
  std::deque<Bytes> records;
  if (state_ != DtlsState::Connected) return records;
  std::uint8_t buffer[65536];
  while (true) {
    const int read = SSL_read(ssl_, buffer, sizeof buffer);
    if (read > 0) {
      records.emplace_back(buffer, buffer + read);
      continue;
    }
    const int error = SSL_get_error(ssl_, read);
    // The peer sent close_notify; records read earlier in this loop are still returned.
    if (error == SSL_ERROR_ZERO_RETURN) {
      state_ = DtlsState::Closed;
    } else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      fail(last_openssl_error());
    }
    ERR_clear_error();
    break;
  }
  // Whatever did not fill a whole record stays unread; a stray datagram must not stay
  // in the read buffer to be merged with the next one.
  BIO_reset(SSL_get_rbio(ssl_));
  return records;
}

void DtlsTransport::handle_timeout(Instant) {
  if (state_ != DtlsState::Handshaking) return;
  // Resends the last flight if its timer has run out; 0 means it has not, and only a negative
  // result is a failure.
  if (DTLSv1_handle_timeout(ssl_) < 0) fail(last_openssl_error());
}

std::optional<Instant> DtlsTransport::next_timeout(Instant now) const {
  if (state_ != DtlsState::Handshaking) return std::nullopt;
  timeval remaining{};
  if (DTLSv1_get_timeout(ssl_, &remaining) != 1) return std::nullopt;
  // OpenSSL gives the time left, not a deadline: 1 s and 250000 µs become now + 1.25 s.
  return now + std::chrono::seconds(remaining.tv_sec) + std::chrono::microseconds(remaining.tv_usec);
}

// False means not connected or refused by OpenSSL, and leaves the state alone. On success the
// record already waits in outgoing_.
bool DtlsTransport::write(std::span<const std::uint8_t> bytes) {
  if (state_ != DtlsState::Connected) return false;
  const int written = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
  if (written <= 0) {
    ERR_clear_error();
    return false;
  }
  return true;
}

void DtlsTransport::close() {
  // Queues a close_notify, which can still be polled after the state turns Closed.
  if (state_ == DtlsState::Connected) SSL_shutdown(ssl_);
  ERR_clear_error();
  state_ = DtlsState::Closed;
}

std::optional<Bytes> DtlsTransport::poll_datagram() {
  if (outgoing_.empty()) return std::nullopt;
  Bytes datagram = std::move(outgoing_.front());
  outgoing_.pop_front();
  return datagram;
}

}  // namespace orb::webrtc
