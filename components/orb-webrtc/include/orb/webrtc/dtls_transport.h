// DTLS 1.2 for the data channel, over memory: datagrams come in through handle_datagram
// and go out through poll_datagram, one datagram per record flight piece, never merged.
// Both roles demand the peer's certificate and accept it only when its SHA-256 equals
// the fingerprint the peer's session description announced: checked while verifying
// and once more after the handshake. A failed handshake, a mismatch or a fatal alert
// ends in Failed with the reason; a close_notify in Closed. Retransmission follows
// OpenSSL's own handshake timer, read through next_timeout.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>

#include "orb/webrtc/dtls_certificate.h"
#include "orb/webrtc/ice_agent.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
struct bio_st;
struct bio_method_st;
struct x509_store_ctx_st;

namespace orb::webrtc {

enum class DtlsState : std::uint8_t { Handshaking, Connected, Failed, Closed };

inline constexpr int kDtlsLinkMtu = 1200;

class DtlsTransport {
 public:
  // `client` is the side whose setup is active: it sends the first flight.
  static tl::expected<std::unique_ptr<DtlsTransport>, WebRtcError> create(
      const DtlsCertificate& certificate, bool client, const Fingerprint& remote_fingerprint);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Sends the client's first flight; nothing for the server.
  void start();
  // One received datagram. While handshaking, it drives the handshake and stops at its
  // end, leaving records that rode the last flight for read_application_data, so the
  // caller can get ready for them first.
  void handle_datagram(std::span<const std::uint8_t> datagram);
  // Application records decrypted so far, each one record.
  std::deque<Bytes> read_application_data();
  void handle_timeout(Instant now);
  std::optional<Instant> next_timeout(Instant now) const;
  // One record; false when the transport is not connected or the write failed.
  bool write(std::span<const std::uint8_t> bytes);
  void close();

  std::optional<Bytes> poll_datagram();
  DtlsState state() const { return state_; }
  const std::string& failure() const { return failure_; }
  bool is_client() const { return client_; }

 private:
  DtlsTransport(bool client, const Fingerprint& remote_fingerprint);
  static int verify_peer(int preverify_ok, ::x509_store_ctx_st* store);
  static int write_datagram(::bio_st* bio, const char* data, int length);
  static ::bio_method_st* datagram_method();
  void drive_handshake();
  void fail(std::string reason);

  bool client_;
  Fingerprint remote_fingerprint_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  DtlsState state_ = DtlsState::Handshaking;
  bool fingerprint_mismatch_ = false;
  std::string failure_;
  std::deque<Bytes> outgoing_;
};

}  // namespace orb::webrtc
