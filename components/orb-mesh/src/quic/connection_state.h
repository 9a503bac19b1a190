// The state of one QUIC connection behind its handles: the library's connection and
// TLS session, its streams, its timer, and what the handshake proved. The endpoint core
// feeds it datagrams and write passes; the handles ask it plain questions and wait on
// its notifier; the library's callbacks (quic/library_callbacks.h) change it. A
// failure is stored once, as text, and every later operation reads it; the connection
// then leaves its endpoint.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/mesh/quic/connection.h"
#include "orb/mesh/quic/tls_config.h"
#include "orb/mesh/quic/transport_values.h"
#include "quic/notifier.h"
#include "quic/stream_state.h"
#include "quic/tls_session.h"

namespace orb::mesh {

class QuicEndpointCore;

class QuicConnectionState : public QuicTlsPeer,
                            public std::enable_shared_from_this<QuicConnectionState> {
 public:
  QuicConnectionState(QuicEndpointCore& core, bool server, boost::asio::ip::udp::endpoint remote,
                      QuicTransportValues values)
      : core_(&core),
        server_(server),
        remote_(std::move(remote)),
        values_(values),
        timer_(executor()),
        changed_(executor()) {}
  ~QuicConnectionState() override;

  boost::asio::any_io_executor executor() const;

  // QuicTlsPeer
  ngtcp2_conn* tls_conn() override { return conn_; }
  const PeerKeyCheck& tls_check() const override { return check_; }
  std::string_view tls_role() const override { return server_ ? "server" : "client"; }
  void tls_ticket(std::vector<std::uint8_t> session_data) override;

  tl::expected<void, std::string> start_client(const ngtcp2_path& path,
                                               std::shared_ptr<QuicClientConfig> config,
                                               bool resume);
  // With `original_dcid` the Initial came back after a Retry with a token that verified:
  // the id is the one the client chose first, and the token goes into the settings.
  tl::expected<void, std::string> start_server(const ngtcp2_path& path, const ngtcp2_pkt_hd& header,
                                               QuicServerConfig& config,
                                               const ngtcp2_cid* original_dcid = nullptr);

  void read_datagram(const ngtcp2_path& path, std::span<const std::uint8_t> bytes);
  // Generates what is due and hands it to the endpoint's send queue.
  void write_out();
  void on_timer();
  void close_local(std::uint64_t code, std::string_view reason, bool application);
  void fail(std::string why);

  // What the handles ask.
  bool failed() const { return failure_.has_value(); }
  const std::string& failure_text() const { return *failure_; }
  bool established() const { return established_; }
  bool server() const { return server_; }
  // A server connection whose client came back with a Retry token from its address.
  bool address_validated() const { return address_validated_; }
  void set_address_validated(bool validated) { address_validated_ = validated; }
  std::optional<QuicKey> proven_key() const { return proven_key_; }
  std::optional<QuicError> handshake_error() const { return handshake_error_; }
  bool zero_rtt() const { return zero_rtt_; }
  std::optional<EarlyDataOutcome> early_outcome() const { return early_outcome_; }
  const boost::asio::ip::udp::endpoint& remote() const { return remote_; }
  std::size_t largest_received() const { return largest_received_; }
  std::size_t max_payload() const {
    return conn_ == nullptr ? 0 : ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  }
  Notifier& changed() { return changed_; }

  tl::expected<std::shared_ptr<QuicStreamState>, std::optional<QuicError>> try_open_stream();
  std::optional<std::shared_ptr<QuicStreamState>> take_incoming();
  void stream_wrote(QuicStreamState& stream);
  void stream_consumed(QuicStreamState& stream, std::size_t count);
  void stream_reset(QuicStreamState& stream, std::uint64_t code);
  void stream_stop(QuicStreamState& stream, std::uint64_t code);
  // Whether `stream` may queue more: its own unacknowledged bytes and the connection's
  // are both under their bounds. When not, marks whether the connection's bound is
  // what holds it.
  bool may_queue(QuicStreamState& stream) const;
  // Acknowledged bytes may have made room under the connection's bound.
  void notify_connection_room();

  std::vector<std::string> cids;  // registered in the endpoint's demux
  bool write_scheduled = false;   // waits in the endpoint's next write pass

 private:
  friend struct ConnectionCallbacks;

  // Wakes the connection's own waits (handshake, stream open and accept); a stream's
  // waits have their own notifiers.
  void notify() { changed_.notify(); }
  // Wakes every wait of the connection and of its streams (a failure, refused early data).
  void notify_all();
  // An expiry at most this far ahead runs from the executor's queue, not a timer.
  static constexpr ngtcp2_tstamp kDueSoon = 20 * NGTCP2_MICROSECONDS;
  void arm_timer();
  boost::asio::awaitable<void> timer_loop(std::shared_ptr<QuicConnectionState> self);
  void handshake_completed();
  void handshake_confirmed();
  void refuse_early_streams();
  void handle_library_error(int error);
  void send_close(const ngtcp2_connection_close_error& close);
  void store_ticket_if_proven();
  std::string close_text() const;
  void set_failure(std::string why);

  QuicEndpointCore* core_;
  bool server_;
  boost::asio::ip::udp::endpoint remote_;
  QuicTransportValues values_;
  boost::asio::steady_timer timer_;
  Notifier changed_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  PeerKeyCheck check_;
  std::shared_ptr<QuicClientConfig> client_config_;
  std::optional<QuicTicket> used_ticket_;
  std::vector<std::vector<std::uint8_t>> pending_tickets_;
  std::map<std::int64_t, std::shared_ptr<QuicStreamState>> streams_;
  std::deque<std::shared_ptr<QuicStreamState>> incoming_;
  std::deque<std::int64_t> sendable_;
  bool established_ = false;  // handshake completed (server) or confirmed (client)
  bool completed_ = false;    // the TLS handshake completed locally
  bool queued_for_accept_ = false;
  bool zero_rtt_ = false;
  std::optional<EarlyDataOutcome> early_outcome_;
  std::optional<QuicKey> proven_key_;
  std::optional<QuicError> handshake_error_;
  std::optional<std::string> failure_;
  std::size_t largest_received_ = 0;
  bool timer_running_ = false;
  ngtcp2_tstamp armed_expiry_ = 0;
  bool due_posted_ = false;  // an on_timer waits in the executor's queue
  bool removed_ = false;
  bool address_validated_ = false;
};

}  // namespace orb::mesh
