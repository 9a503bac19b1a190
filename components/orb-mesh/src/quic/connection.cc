// One connection: its start as client or server, what it reads and writes through the
// library, its timer, its failure, the streams it opens and takes, and the handle
// callers hold.
#include "orb/mesh/quic/connection.h"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fmt/format.h>

#include "quic/connection_ids.h"
#include "quic/connection_state.h"
#include "quic/endpoint_core.h"
#include "quic/library_callbacks.h"
#include "quic/tls_session.h"

namespace orb::mesh {

namespace asio = boost::asio;
using asio::ip::udp;
using proto::IoError;
using proto::IoErrorKind;

namespace {

// Library timestamps come from the steady clock, the same clock the timer uses, so time_of can
// turn an expiry straight back into a timer deadline.
ngtcp2_tstamp timestamp_now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::chrono::steady_clock::time_point time_of(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

void settings_for(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                  const QuicTransportValues& values) {
  // The two default calls fill the whole structures, so they must run before the start time and
  // the configured values are put in.
  ngtcp2_settings_default(&settings);
  ngtcp2_transport_params_default(&params);
  settings.initial_ts = timestamp_now();
  quic_transport_values_apply(values, settings, params);
}

}  // namespace

asio::any_io_executor QuicConnectionState::executor() const { return core_->executor(); }

// The connection goes first because it holds the TLS session as its native handle. Either pointer
// may still be null when a start method returned early.
QuicConnectionState::~QuicConnectionState() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(session_);
}

// Builds the library connection first, then the TLS session, and joins the two before the
// connection id is registered. On an error return, whatever was already stored in conn_ or
// session_ is left for the destructor.
tl::expected<void, std::string> QuicConnectionState::start_client(
    const ngtcp2_path& path, std::shared_ptr<QuicClientConfig> config, bool resume) {
  client_config_ = std::move(config);
  check_ = client_config_->check;
  ngtcp2_cid dcid{};
  ngtcp2_cid scid{};
  // The client invents the first destination id itself; the server's own id replaces it once the
  // server has answered.
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = kCidLength;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  settings_for(settings, params, values_);
  const auto callbacks = quic_library_callbacks(server_);
  int result = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                      &settings, &params, nullptr, this);
  if (result != 0) return tl::make_unexpected(std::string(ngtcp2_strerror(result)));
  if (resume && client_config_->resumption == QuicResumption::PerPeer && client_config_->sessions) {
    used_ticket_ = client_config_->sessions->take();
  }
  auto session = quic_tls_client_session(*client_config_, *this,
                                         used_ticket_ ? &*used_ticket_ : nullptr);
  if (!session) return tl::make_unexpected(session.error());
  session_ = *session;
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  // A ticket without usable transport parameters has still gone to the TLS session, but zero_rtt_
  // stays false, so try_open_stream makes streams wait for the handshake. The remembered
  // parameters are what give early streams their limits before the server has sent its own.
  if (used_ticket_ && !used_ticket_->transport_params.empty()) {
    ngtcp2_transport_params remembered{};
    if (ngtcp2_decode_transport_params(&remembered,
                                       NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS,
                                       used_ticket_->transport_params.data(),
                                       used_ticket_->transport_params.size()) == 0) {
      ngtcp2_conn_set_early_remote_transport_params(conn_, &remembered);
      // Streams may open at once; their first bytes leave with the ClientHello.
      zero_rtt_ = true;
    }
  }
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, static_cast<ngtcp2_duration>(values_.keep_alive.count()) * NGTCP2_MILLISECONDS);
  core_->register_cid(shared_from_this(), cid_bytes(scid.data, scid.datalen));
  return {};
}

tl::expected<void, std::string> QuicConnectionState::start_server(const ngtcp2_path& path,
                                                                  const ngtcp2_pkt_hd& header,
                                                                  QuicServerConfig& config,
                                                                  const ngtcp2_cid* original_dcid) {
  check_ = config.check;
  ngtcp2_cid scid{};
  scid.datalen = kCidLength;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  settings_for(settings, params, values_);
  // A handshake nobody completes ends long before an idle connection would.
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(values_.handshakes.handshake_timeout.count()) *
      NGTCP2_MILLISECONDS;
  // A non-null original_dcid means the client came back after a Retry. The id in its header is
  // then the one the Retry gave out, and the client's first id has to be passed separately. The
  // client compares both with what it saw and ends the handshake on a mismatch.
  if (original_dcid != nullptr) {
    settings.token = header.token;
    params.original_dcid = *original_dcid;
    params.retry_scid = header.dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = header.dcid;
  }
  const auto callbacks = quic_library_callbacks(server_);
  int result = ngtcp2_conn_server_new(&conn_, &header.scid, &scid, &path, header.version,
                                      &callbacks, &settings, &params, nullptr, this);
  if (result != 0) return tl::make_unexpected(std::string(ngtcp2_strerror(result)));
  auto session = quic_tls_server_session(config, *this);
  if (!session) return tl::make_unexpected(session.error());
  session_ = *session;
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, static_cast<ngtcp2_duration>(values_.keep_alive.count()) * NGTCP2_MILLISECONDS);
  // Two ids lead to this connection: the one chosen here, and the one the client put in its first
  // packets, which it goes on using until it has learned ours.
  core_->register_cid(shared_from_this(), cid_bytes(scid.data, scid.datalen));
  core_->register_cid(shared_from_this(), cid_bytes(header.dcid.data, header.dcid.datalen));
  return {};
}

// Feeds one datagram to the library and then acts on the outcome. Datagrams that arrive after a
// failure are ignored, so a failed connection is not driven any further.
void QuicConnectionState::read_datagram(const ngtcp2_path& path, std::span<const std::uint8_t> bytes) {
  if (conn_ == nullptr || failure_) return;
  largest_received_ = std::max(largest_received_, bytes.size());
  ngtcp2_pkt_info info{};
  const int result = ngtcp2_conn_read_pkt(conn_, &path, &info, bytes.data(), bytes.size(),
                                          timestamp_now());
  if (result != 0) {
    handle_library_error(result);
    return;
  }
  if (handshake_error_ && !failure_) {
    // The handshake completed but this side refused what it proved.
    ngtcp2_connection_close_error close{};
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&close, 42 /* bad_certificate */,
                                                               nullptr, 0);
    send_close(close);
    set_failure(handshake_error_->display());
    return;
  }
  // What was read may call for acknowledgements, handshake data or stream data that new credit
  // allows, so a write is requested even when no caller has queued anything.
  core_->schedule_write(*this);
}

// Sorts library errors into three groups. A draining connection was closed by the peer and may
// send nothing more, a dropped one ends without a close packet, and the rest tell the peer why
// before failing. The close has to be sent before set_failure, which removes the connection from
// the core.
void QuicConnectionState::handle_library_error(int error) {
  if (error == NGTCP2_ERR_DRAINING) {
    set_failure(close_text());
    return;
  }
  if (error == NGTCP2_ERR_DROP_CONN) {
    set_failure("the connection was dropped");
    return;
  }
  ngtcp2_connection_close_error close{};
  std::string why;
  if (error == NGTCP2_ERR_CRYPTO) {
    // The TLS layer refused the handshake: tell the peer with the alert it chose.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &close, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    const int tls_error = ngtcp2_conn_get_tls_error(conn_);
    why = tls_error != 0 ? fmt::format("the TLS handshake failed: {}", gnutls_strerror(tls_error))
                         : fmt::format("the TLS handshake failed (alert {})",
                                       ngtcp2_conn_get_tls_alert(conn_));
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&close, error, nullptr, 0);
    why = fmt::format("the connection failed: {}", ngtcp2_strerror(error));
  }
  send_close(close);
  set_failure(std::move(why));
}

std::string QuicConnectionState::close_text() const {
  ngtcp2_connection_close_error close{};
  ngtcp2_conn_get_connection_close_error(conn_, &close);
  std::string reason(reinterpret_cast<const char*>(close.reason), close.reasonlen);
  if (close.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    return reason.empty()
               ? fmt::format("the peer closed the connection (code {})", close.error_code)
               : fmt::format("the peer closed the connection (code {}): {}", close.error_code, reason);
  }
  // Transport codes 0x100 to 0x1ff carry a TLS alert in their low byte. Code 0x12a, for example,
  // masks to 0x100 and is reported as alert 42.
  if ((close.error_code & ~0xffull) == 0x100) {
    return fmt::format("the peer refused the TLS handshake (alert {})", close.error_code & 0xff);
  }
  return reason.empty() ? fmt::format("the peer closed the connection (transport error {})",
                                      close.error_code)
                        : fmt::format("the peer closed the connection (transport error {}): {}",
                                      close.error_code, reason);
}

void QuicConnectionState::send_close(const ngtcp2_connection_close_error& close) {
  if (conn_ == nullptr || ngtcp2_conn_is_in_draining_period(conn_)) return;
  std::uint8_t* buffer = core_->packet_buffer();
  // Without a free buffer the batch is sent and a buffer is asked for once more. If there is still
  // none, no close packet leaves; the callers go on to set_failure either way.
  if (buffer == nullptr) {
    core_->send_batch();
    buffer = core_->packet_buffer();
    if (buffer == nullptr) return;
  }
  ngtcp2_path_storage path;
  ngtcp2_path_storage_zero(&path);
  ngtcp2_pkt_info info{};
  const auto written = ngtcp2_conn_write_connection_close(conn_, &path.path, &info, buffer,
                                                          kMaxPacket, &close, timestamp_now());
  if (written > 0) {
    core_->packet_written(remote_, static_cast<std::size_t>(written));
    // The batch is sent at once because the callers fail the connection next, after which
    // write_out does nothing for it.
    core_->send_batch();
  }
}

// The single way into the failed state. The first reason wins and later calls return at once, so
// cleanup that triggers another failure cannot replace the text. It passes the reason to the
// streams, stops the timer, wakes the waiters and then leaves the core.
void QuicConnectionState::set_failure(std::string why) {
  if (failure_) return;
  failure_ = std::move(why);
  // A failure before the connection is established also counts as a handshake failure, unless a
  // more exact handshake error was recorded earlier.
  if (!handshake_error_ && !established_) {
    handshake_error_ = QuicError::with_detail(QuicErrorKind::Handshake, *failure_);
  }
  for (auto& [id, stream] : streams_) {
    const IoError gone = not_connected(*failure_);
    // A stream that already has its own error, such as a stop by the peer, keeps it.
    if (!stream->send_error) stream->send_error = gone;
    if (!stream->recv_error) stream->recv_error = gone;
  }
  for (auto& stream : incoming_) {
    if (!stream->recv_error) stream->recv_error = not_connected(*failure_);
  }
  // Cancelling ends the pending wait, and timer_loop then sees failure_ and finishes.
  timer_.cancel();
  notify_all();
  if (!removed_) {
    removed_ = true;
    // The core may hold the last reference, so this one keeps the object alive until the call has
    // returned.
    auto keep = shared_from_this();
    core_->remove(*this);
  }
}

void QuicConnectionState::fail(std::string why) { set_failure(std::move(why)); }

void QuicConnectionState::close_local(std::uint64_t code, std::string_view reason, bool application) {
  if (failure_ || conn_ == nullptr) return;
  ngtcp2_connection_close_error close{};
  // An application close needs a completed handshake. Before that the peer gets the general
  // transport code for an application error, and the caller's own code is not sent.
  if (application && completed_) {
    ngtcp2_connection_close_error_set_application_error(
        &close, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  } else {
    ngtcp2_connection_close_error_set_transport_error(
        &close, application ? NGTCP2_APPLICATION_ERROR : code,
        reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  }
  send_close(close);
  set_failure("the connection was closed locally");
}

// Judges the finished TLS handshake: the client checks the application protocol, then both roles
// check the peer's identity. A refusal is only recorded in handshake_error_; the close packet is
// sent by read_datagram or write_out, whichever runs first and finds it. A server counts as
// established here, a client not before handshake_confirmed.
void QuicConnectionState::handshake_completed() {
  completed_ = true;
  if (!server_ && !quic_tls_alpn_matches(session_)) {
    handshake_error_ = QuicError::with_detail(
        QuicErrorKind::Handshake, "the peer did not agree on the application protocol");
    return;
  }
  auto key = quic_verify_peer_identity(session_, check_, tls_role());
  if (!key) {
    handshake_error_ = key.error();
    return;
  }
  proven_key_ = *key;
  if (!server_ && zero_rtt_) {
    const bool accepted = quic_tls_early_data_accepted(session_);
    early_outcome_ = accepted ? EarlyDataOutcome::Accepted : EarlyDataOutcome::Rejected;
    // The library must be told that the early data was refused so that it gives up the early
    // streams. The check avoids telling it again when it already knows.
    if (!accepted && !ngtcp2_conn_get_early_data_rejected(conn_)) {
      ngtcp2_conn_early_data_rejected(conn_);
    }
  }
  if (server_) {
    established_ = true;
    // The flag keeps the connection from entering the accept queue twice.
    if (!queued_for_accept_) {
      queued_for_accept_ = true;
      core_->queue_accept(shared_from_this());
    }
  } else {
    store_ticket_if_proven();
  }
  notify();
}

// A TLS 1.3 client completes its handshake before the server has judged the client's certificate.
// Waiting for the confirmation means handshake() does not report success to a client whose server
// then refuses it.
void QuicConnectionState::handshake_confirmed() {
  if (!server_ && proven_key_ && !handshake_error_) established_ = true;
  notify();
}

void QuicConnectionState::refuse_early_streams() {
  // The library drops the early streams silently; their handles must fail instead,
  // and nothing they sent may count as delivered.
  early_outcome_ = EarlyDataOutcome::Rejected;
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto& stream = *it->second;
    if (stream.early) {
      stream.notify_both();
      const IoError refused =
          IoError::with_text(IoErrorKind::ConnectionReset, "the peer refused the 0-RTT data");
      if (!stream.send_error) stream.send_error = refused;
      if (!stream.recv_error) stream.recv_error = refused;
      stream.acked_end = 0;
      // Handles may still hold this stream after it leaves the map. The closed mark makes
      // stream_consumed, stream_reset and stream_stop skip library calls for an id the library has
      // dropped.
      stream.closed = true;
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
  // Clearing the whole queue loses nothing, since write_out puts each remaining stream with unsent
  // data back in.
  sendable_.clear();
  notify();
}

void QuicConnectionState::notify_all() {
  notify();
  for (auto& [id, stream] : streams_) stream->notify_both();
  for (auto& stream : incoming_) stream->notify_both();
}

// Wakes just the streams that may_queue turned away for lack of room in the connection as a whole;
// a stream at its own bound is not waiting for this.
void QuicConnectionState::notify_connection_room() {
  for (auto& [id, stream] : streams_) {
    if (stream->waits_for_connection_room) stream->send_changed.notify();
  }
}

void QuicConnectionState::tls_ticket(std::vector<std::uint8_t> session_data) {
  if (!client_config_ || client_config_->resumption == QuicResumption::Disabled) return;
  // Tickets are held back until the peer's key is proven, because each is stored with that key.
  // When the key is already known, they are stored at once.
  pending_tickets_.push_back(std::move(session_data));
  if (proven_key_) store_ticket_if_proven();
}

void QuicConnectionState::store_ticket_if_proven() {
  if (!proven_key_ || handshake_error_ || !client_config_ || !client_config_->sessions) return;
  if (pending_tickets_.empty()) return;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  // The parameters go with the ticket so that a later start_client can send early data. If the
  // encoding fails or does not fit in 256 bytes, the vector becomes empty, which start_client
  // takes as a ticket without 0-RTT.
  std::vector<std::uint8_t> params(256);
  if (remote != nullptr) {
    const auto length = ngtcp2_encode_transport_params(
        params.data(), params.size(), NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, remote);
    params.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  } else {
    params.clear();
  }
  for (auto& data : pending_tickets_) {
    client_config_->sessions->store(QuicTicket{std::move(data), params, *proven_key_});
  }
  pending_tickets_.clear();
}

// Fills packets until the socket is blocked, no buffer is free, the library has nothing to send or
// an error ends the connection. Each turn picks the stream at the front of sendable_, offers its
// unsent chunks and advances sent_end by what the library took. Unless the connection failed, the
// pass ends by arming the timer.
void QuicConnectionState::write_out() {
  if (conn_ == nullptr || failure_) return;
  if (handshake_error_) {
    ngtcp2_connection_close_error close{};
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&close, 42, nullptr, 0);
    send_close(close);
    set_failure(handshake_error_->display());
    return;
  }
  // Streams held back by flow control get another try: credit may have come in.
  for (auto& [id, stream] : streams_) {
    if (stream->send_blocked) stream->send_blocked = false;
    if (stream->has_unsent() &&
        std::find(sendable_.begin(), sendable_.end(), id) == sendable_.end()) {
      sendable_.push_back(id);
    }
  }
  const ngtcp2_tstamp now = timestamp_now();
  std::deque<std::int64_t> blocked_this_pass;
  for (;;) {
    if (core_->send_blocked()) break;
    std::uint8_t* buffer = core_->packet_buffer();
    if (buffer == nullptr) {
      core_->send_batch();
      if (core_->send_blocked()) break;
      buffer = core_->packet_buffer();
      if (buffer == nullptr) break;
    }
    std::shared_ptr<QuicStreamState> stream;
    // Ids at the front that were erased, have nothing unsent or are blocked are dropped. The
    // chosen id stays in the queue until the code after the write decides whether it is finished
    // or goes to the back.
    while (!sendable_.empty()) {
      auto found = streams_.find(sendable_.front());
      if (found != streams_.end() && found->second->has_unsent() && !found->second->send_blocked) {
        stream = found->second;
        break;
      }
      sendable_.pop_front();
    }
    std::array<ngtcp2_vec, 16> vectors{};
    std::size_t vector_count = 0;
    // MORE lets stream data of several streams share a packet; without stream data it
    // would leave the packet open until the next write, which may be a timer away.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t stream_id = -1;
    if (stream) {
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      stream_id = stream->id;
      std::uint64_t cursor = stream->sent_end;
      // Chunks before the cursor were sent and wait for their acknowledgement; with
      // many small writes outstanding, finding the first unsent one must not walk them.
      auto first = std::partition_point(
          stream->chunks.begin(), stream->chunks.end(),
          [cursor](const auto& chunk) { return chunk.offset + chunk.bytes.size() <= cursor; });
      for (auto it = first; it != stream->chunks.end(); ++it) {
        const auto& chunk = *it;
        if (vector_count == vectors.size()) break;
        const std::uint64_t chunk_end = chunk.offset + chunk.bytes.size();
        // A chunk may be partly sent. With chunks at 0 to 99 and 100 to 149 and sent_end at 120,
        // the search lands on the second chunk, skip is 20 and 30 bytes are offered. The cursor
        // then equals the next chunk's offset, so later chunks have a skip of 0.
        const std::size_t skip = static_cast<std::size_t>(cursor - chunk.offset);
        vectors[vector_count++] = ngtcp2_vec{const_cast<std::uint8_t*>(chunk.bytes.data()) + skip,
                                             chunk.bytes.size() - skip};
        cursor = chunk_end;
      }
      // The end of the stream is offered only when the vectors reach the last queued byte. If the
      // 16 slots ran out first, the cursor is short of queued_end and a later turn sends it.
      if (stream->finish_requested && cursor == stream->queued_end) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info info{};
    ngtcp2_ssize accepted = -1;
    const auto written = ngtcp2_conn_writev_stream(conn_, &path.path, &info, buffer,
                                                   std::min(kMaxPacket, max_payload()), &accepted,
                                                   flags, stream_id, vectors.data(), vector_count, now);
    // This has to come before the check for a negative result: WRITE_MORE is negative too, yet the
    // stream bytes were taken and must not be offered again.
    if (stream && accepted >= 0) {
      stream->sent_end += static_cast<std::uint64_t>(accepted);
      // The library may take fewer bytes than offered, and then the end mark did not go out. Only
      // when sent_end has reached queued_end was it really sent.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->sent_end == stream->queued_end) {
        stream->fin_sent = true;
        stream->send_changed.notify();  // an acknowledgement wait may be over already
      }
    }
    if (written < 0) {
      // The packet is still open and has room. The next turn adds more stream data, or closes the
      // packet with a call that names no stream.
      if (written == NGTCP2_ERR_WRITE_MORE) continue;
      if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED || written == NGTCP2_ERR_STREAM_SHUT_WR ||
          written == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (stream && written != NGTCP2_ERR_STREAM_DATA_BLOCKED && !stream->send_closed &&
            !stream->send_error) {
          // The library shut the sending side because the peer asked it to stop; this
          // library version does not tell the peer's code.
          stream->send_error =
              IoError::with_text(IoErrorKind::ConnectionReset, "the peer stopped the stream");
          stream->send_changed.notify();
          // The queued chunks stay: frames already sent still point into them, and the
          // library may read them again (a lost packet) until it closes the stream.
        }
        // The stream sits out the rest of this pass so that the loop can serve the others. The
        // next write_out clears send_blocked and tries it again.
        if (stream) {
          stream->send_blocked = true;
          sendable_.pop_front();
          blocked_this_pass.push_back(stream->id);
        }
        continue;
      }
      handle_library_error(static_cast<int>(written));
      return;
    }
    // Zero means there is no packet to send now, because nothing is waiting or congestion control
    // holds it back.
    if (written == 0) break;
    core_->packet_written(remote_, static_cast<std::size_t>(written));
    if (stream && !stream->has_unsent()) {
      // Round-robin: the next packet serves the next stream.
      if (!sendable_.empty() && sendable_.front() == stream->id) sendable_.pop_front();
    } else if (stream && sendable_.size() > 1) {
      // The stream has more to send, so it moves behind the others: a queue of 0, 4, 8 becomes 4,
      // 8, 0.
      sendable_.push_back(sendable_.front());
      sendable_.pop_front();
    }
  }
  // No pacing before the handshake completes: with the initial RTT guess the pacer
  // would space the handshake flights tens of milliseconds apart.
  if (ngtcp2_conn_get_handshake_completed(conn_)) ngtcp2_conn_update_pkt_tx_time(conn_, now);
  // While the handshake runs, what the waits on the connection look at changes with the
  // packets; once established, the callbacks wake them where it changes.
  if (!established_) notify();
  arm_timer();
}

void QuicConnectionState::arm_timer() {
  if (conn_ == nullptr || failure_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry <= timestamp_now() + kDueSoon) {
    // Due now or within microseconds: mostly the pacing slot after the packets just
    // written (after a lone acknowledgement it is less than a microsecond away). A
    // kernel timer for it would be set, fire and be set again; the executor's next turn
    // comes as soon and costs no system call. A wait already armed for later stays.
    if (!due_posted_) {
      // The flag allows one posted turn at a time. It is cleared before on_timer runs, so that a
      // connection that is still not quite due can post again.
      due_posted_ = true;
      asio::post(executor(), [self = shared_from_this()] {
        self->due_posted_ = false;
        self->on_timer();
      });
    }
    return;
  }
  // Moving a pending wait cancels and restarts it, and the expiry moves with nearly
  // every packet. A later expiry leaves the wait as it is: it ends early, finds nothing
  // due and arms again. Only an earlier one moves it.
  if (timer_running_ && armed_expiry_ != 0 && expiry >= armed_expiry_) return;
  armed_expiry_ = expiry;
  // UINT64_MAX means that no expiry is set. Converted to signed nanoseconds it would become -1, a
  // time in the past, and the timer would fire at once.
  timer_.expires_at(expiry == UINT64_MAX ? asio::steady_timer::time_point::max() : time_of(expiry));
  if (!timer_running_) {
    timer_running_ = true;
    asio::co_spawn(executor(), timer_loop(shared_from_this()), asio::detached);
  }
}

// The shared pointer lives in the coroutine's frame, so a running loop keeps the connection alive
// until set_failure ends it. timer_running_ ensures that there is one loop per connection.
asio::awaitable<void> QuicConnectionState::timer_loop(std::shared_ptr<QuicConnectionState> /*keep_alive*/) {
  while (!failure_) {
    boost::system::error_code error;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (failure_) break;
    if (error) continue;  // re-armed
    armed_expiry_ = 0;   // the wait is over: the next arm must set the timer again
    on_timer();
  }
  timer_running_ = false;
}

void QuicConnectionState::on_timer() {
  if (conn_ == nullptr || failure_) return;
  const ngtcp2_tstamp now = timestamp_now();
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // A wait may end before the current expiry, because arm_timer leaves it alone when the expiry
  // moves later. Then there is nothing to handle, only a new time to arm.
  if (expiry > now) {
    arm_timer();
    return;
  }
  const int result = ngtcp2_conn_handle_expiry(conn_, now);
  // The two timeouts fail the connection without sending a close packet.
  if (result == NGTCP2_ERR_IDLE_CLOSE) {
    set_failure("the connection timed out");
    return;
  }
  if (result == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    set_failure("the handshake timed out");
    return;
  }
  if (result != 0) {
    handle_library_error(result);
    return;
  }
  // Handling an expiry can make lost data or probes due, so a write follows. The last packets of
  // that write may still sit in the batch, which is why it is sent explicitly.
  write_out();
  core_->send_batch();
}

// The error has two meanings. An empty optional says that no stream can be opened yet and the
// caller should wait for a change and try again; a QuicError is final. open_bidi_stream relies on
// this difference.
tl::expected<std::shared_ptr<QuicStreamState>, std::optional<QuicError>>
QuicConnectionState::try_open_stream() {
  if (failure_) {
    return tl::make_unexpected(QuicError::with_detail(QuicErrorKind::Stream, *failure_));
  }
  if (!zero_rtt_ && !established_) {
    return tl::make_unexpected(std::nullopt);
  }
  std::int64_t id = -1;
  const int result = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  // The peer's limit on open streams is reached, which can change later, so this is a reason to
  // wait.
  if (result == NGTCP2_ERR_STREAM_ID_BLOCKED) return tl::make_unexpected(std::nullopt);
  if (result != 0) {
    return tl::make_unexpected(QuicError::with_detail(QuicErrorKind::Stream, ngtcp2_strerror(result)));
  }
  auto stream = std::make_shared<QuicStreamState>(executor());
  stream->id = id;
  // Marks a stream opened before the handshake completed. refuse_early_streams fails exactly these
  // if the peer turns down the early data.
  stream->early = !established_ && !completed_;
  streams_[id] = stream;
  return stream;
}

std::optional<std::shared_ptr<QuicStreamState>> QuicConnectionState::take_incoming() {
  if (incoming_.empty()) return std::nullopt;
  auto stream = std::move(incoming_.front());
  incoming_.pop_front();
  return stream;
}

// Decides from the bytes already held, not from the size of the coming write. If the connection
// bound were 100 and the streams held 90 and 10, the second would be refused and marked, and
// notify_connection_room would wake it later.
bool QuicConnectionState::may_queue(QuicStreamState& stream) const {
  stream.waits_for_connection_room = false;
  if (stream.unacknowledged() >= values_.send_bound) return false;
  // A stream holding nothing may always queue: a control message or a new file's first
  // bytes never wait behind other streams' data, which may be held by a peer that
  // stopped reading them.
  if (stream.unacknowledged() == 0) return true;
  std::uint64_t held = 0;
  for (const auto& [id, other] : streams_) {
    if (!other->chunks.empty()) held += other->unacknowledged();
  }
  if (held < values_.connection_send_bound) return true;
  stream.waits_for_connection_room = true;
  return false;
}

void QuicConnectionState::stream_wrote(QuicStreamState& stream) {
  // An id is queued once; a second entry would give the stream two turns in the round-robin.
  if (std::find(sendable_.begin(), sendable_.end(), stream.id) == sendable_.end()) {
    sendable_.push_back(stream.id);
  }
  core_->schedule_write(*this);
}

void QuicConnectionState::stream_consumed(QuicStreamState& stream, std::size_t count) {
  if (conn_ == nullptr || failure_ || count == 0) return;
  // Reading frees room in two windows, the stream's and the connection's. A closed stream needs no
  // more credit of its own, but the connection's window is shared, and without the credit it would
  // shrink for the other streams.
  if (!stream.closed) ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, count);
  ngtcp2_conn_extend_max_offset(conn_, count);
  core_->schedule_write(*this);
}

void QuicConnectionState::stream_reset(QuicStreamState& stream, std::uint64_t code) {
  if (stream.send_closed) return;
  stream.send_closed = true;
  if (conn_ != nullptr && !failure_ && !stream.closed) {
    ngtcp2_conn_shutdown_stream_write(conn_, stream.id, code);
    core_->schedule_write(*this);
  }
  // A writer waiting for room or for an acknowledgement has to wake up and see that the sending
  // side is closed.
  stream.send_changed.notify();
}

void QuicConnectionState::stream_stop(QuicStreamState& stream, std::uint64_t code) {
  if (stream.recv_stopped) return;
  stream.recv_stopped = true;
  stream.recv_changed.notify();
  // The count is taken before the buffer is cleared, because the unread bytes are handed back as
  // credit below.
  const std::size_t buffered = stream.buffered();
  stream.received.clear();
  stream.received_front = 0;
  if (conn_ != nullptr && !failure_ && !stream.closed) {
    // After the peer's end mark there is nothing left to ask it to stop.
    if (!stream.fin_received) ngtcp2_conn_shutdown_stream_read(conn_, stream.id, code);
    if (buffered > 0) {
      ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, buffered);
      ngtcp2_conn_extend_max_offset(conn_, buffered);
    }
    core_->schedule_write(*this);
  }
}

QuicConnection::QuicConnection(std::shared_ptr<QuicConnectionState> state) : state_(std::move(state)) {}

QuicConnection::~QuicConnection() {
  // Dropping the handle closes the connection with code 0, and streams opened from it fail as
  // well. If the connection has already failed, close_local returns without doing anything.
  if (state_) state_->close_local(0, "", true);
}

// A wake-up does not say what changed, so the loop looks at the whole state again each time. The
// handshake error is checked first because it is more exact than the general failure text.
asio::awaitable<tl::expected<QuicKey, QuicError>> QuicConnection::handshake() {
  for (;;) {
    if (auto error = state_->handshake_error()) co_return tl::make_unexpected(*error);
    if (state_->established() && state_->proven_key()) co_return *state_->proven_key();
    if (state_->failed()) {
      co_return tl::make_unexpected(
          QuicError::with_detail(QuicErrorKind::Handshake, state_->failure_text()));
    }
    co_await state_->changed().wait();
  }
}

std::optional<QuicKey> QuicConnection::peer_key() const { return state_->proven_key(); }
udp::endpoint QuicConnection::remote_address() const { return state_->remote(); }
bool QuicConnection::zero_rtt() const { return state_->zero_rtt(); }
std::size_t QuicConnection::max_datagram_payload() const { return state_->max_payload(); }
std::size_t QuicConnection::largest_received_datagram() const { return state_->largest_received(); }

asio::awaitable<tl::expected<EarlyDataOutcome, QuicError>> QuicConnection::early_data_outcome() {
  for (;;) {
    if (auto error = state_->handshake_error()) co_return tl::make_unexpected(*error);
    if (state_->established()) {
      // A connection that recorded no outcome, for example because it never tried 0-RTT, reports
      // Rejected: no early data was accepted on it.
      co_return state_->early_outcome().value_or(EarlyDataOutcome::Rejected);
    }
    if (state_->failed()) {
      co_return tl::make_unexpected(
          QuicError::with_detail(QuicErrorKind::Handshake, state_->failure_text()));
    }
    co_await state_->changed().wait();
  }
}

asio::awaitable<tl::expected<QuicStreamPair, QuicError>> QuicConnection::open_bidi_stream() {
  for (;;) {
    auto opened = state_->try_open_stream();
    if (opened) {
      // Both handles share one stream state, one for sending and one for receiving.
      co_return QuicStreamPair{std::make_unique<QuicSendStream>(state_, *opened),
                               std::make_unique<QuicRecvStream>(state_, *opened)};
    }
    if (opened.error()) co_return tl::make_unexpected(*opened.error());
    co_await state_->changed().wait();
  }
}

asio::awaitable<tl::expected<QuicStreamPair, QuicError>> QuicConnection::accept_bidi_stream() {
  for (;;) {
    // Streams that arrived before a failure are still handed out first; the failure is reported
    // once the queue is empty.
    if (auto stream = state_->take_incoming()) {
      co_return QuicStreamPair{std::make_unique<QuicSendStream>(state_, *stream),
                               std::make_unique<QuicRecvStream>(state_, *stream)};
    }
    if (state_->failed()) {
      co_return tl::make_unexpected(
          QuicError::with_detail(QuicErrorKind::Stream, state_->failure_text()));
    }
    co_await state_->changed().wait();
  }
}

void QuicConnection::close(std::uint64_t error_code, std::string_view reason) {
  state_->close_local(error_code, reason, true);
}

std::string_view early_data_outcome_name(EarlyDataOutcome outcome) {
  return outcome == EarlyDataOutcome::Accepted ? "Accepted" : "Rejected";
}

}  // namespace orb::mesh
