/*
 * Builds the table of functions through which ngtcp2 reports events on a connection, and holds the
 * handlers that act on this program's own state. A handler gets its connection back from user_data
 * and, for stream events, finds the shared QuicStreamState by id in streams_. Streams the peer
 * opens enter that map here and leave it in stream_close, while the read and write handles keep
 * their own shared pointers to the state. Receive credit goes back to the peer only for bytes that
 * were read or thrown away, which is what bounds the receive buffers.
 */
#include "quic/library_callbacks.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <fmt/format.h>

#include "quic/connection_ids.h"
#include "quic/connection_state.h"
#include "quic/endpoint_core.h"

namespace orb::mesh {

using proto::IoError;
using proto::IoErrorKind;

// Static functions, because the library takes plain C function pointers. Returning 0 means
// success; NGTCP2_ERR_CALLBACK_FAILURE makes the library call that led here fail.
struct ConnectionCallbacks {
  // The cast is unchecked: user_data must be the QuicConnectionState pointer itself, not a pointer
  // to a smart pointer or to another type.
  static QuicConnectionState& of(void* user_data) {
    return *static_cast<QuicConnectionState*>(user_data);
  }

  static void rand(std::uint8_t* destination, std::size_t length, const ngtcp2_rand_ctx*) {
    random_bytes(destination, length);
  }

  // Fills in an id of the length the library asks for, derives its reset token, and only then
  // registers it, so a failed token leaves no id registered.
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t length, void* user_data) {
    auto& connection = of(user_data);
    random_bytes(cid->data, length);
    cid->datalen = length;
    const auto& secret = connection.core_->reset_secret();
    // The token is computed from the endpoint's secret and the finished id, so the id's bytes and
    // length must be set first. The same secret and id give the same token again.
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    connection.core_->register_cid(connection.shared_from_this(), cid_bytes(cid->data, cid->datalen));
    return 0;
  }

  // Takes the id out of the connection's own list and out of the endpoint's registration together;
  // the two must not drift apart.
  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto& connection = of(user_data);
    auto bytes = cid_bytes(cid->data, cid->datalen);
    std::erase(connection.cids, bytes);
    connection.core_->unregister_cid(bytes);
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    of(user_data).handshake_completed();
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
    of(user_data).handshake_confirmed();
    return 0;
  }

  // Only a client's early key matters here: it means 0-RTT data can be sent before the handshake
  // completes. Other levels change nothing.
  static int recv_tx_key(ngtcp2_conn*, ngtcp2_crypto_level level, void* user_data) {
    auto& connection = of(user_data);
    if (level == NGTCP2_CRYPTO_LEVEL_EARLY && !connection.server_) {
      connection.zero_rtt_ = true;
      connection.notify();  // streams may open now
    }
    return 0;
  }

  // A peer's unidirectional stream gets no state, so its data later takes the not-found branch of
  // recv_stream_data. For example, client stream 4 is bidirectional and is kept, while stream 2 is
  // not.
  static int stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
    auto& connection = of(user_data);
    if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
    auto stream = std::make_shared<QuicStreamState>(connection.executor());
    stream->id = stream_id;
    // The map and the accept queue share one state, so data arriving before the stream is accepted
    // is already stored in it.
    connection.streams_[stream_id] = stream;
    connection.incoming_.push_back(stream);
    connection.notify();
    return 0;
  }

  // Hands arrived bytes to the stream and returns credit for those that went straight to a waiting
  // read. If 1200 bytes arrive for a waiting read of 1000, 1000 are credited now and 200 stay
  // buffered until try_read takes them.
  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                              std::uint64_t, const std::uint8_t* data, std::size_t length,
                              void* user_data, void*) {
    auto& connection = of(user_data);
    auto found = connection.streams_.find(stream_id);
    if (found == connection.streams_.end() || found->second->recv_stopped) {
      // Nobody reads it: give the credit straight back.
      ngtcp2_conn_extend_max_stream_offset(conn, stream_id, length);
      // The connection's window is shared by its streams, so discarded bytes must be returned
      // there too, or they would use it up for the others.
      ngtcp2_conn_extend_max_offset(conn, length);
      return 0;
    }
    auto& stream = *found->second;
    connection.core_->stream_bytes += length;
    if (length > 0) {
      const std::size_t direct = stream.take_received(std::span(data, length));
      // Bytes placed in a waiting read's buffer are read: their credit goes back now.
      if (direct > 0) connection.stream_consumed(stream, direct);
    }
    // A FIN may come with no bytes at all. The flag can be set while bytes are still buffered,
    // because try_read drains those before it reports the end.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream.fin_received = true;
    stream.recv_changed.notify();
    return 0;
  }

  // Moves the acknowledged offset forward and frees the buffers wholly below it. With chunks 0 to
  // 1000 and 1000 to 1500, an acknowledgement up to 1200 frees the first and keeps the second
  // whole.
  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                      std::uint64_t length, void* user_data, void*) {
    auto& connection = of(user_data);
    auto found = connection.streams_.find(stream_id);
    if (found == connection.streams_.end()) return 0;
    auto& stream = *found->second;
    stream.acked_end = std::max(stream.acked_end, offset + length);
    while (!stream.chunks.empty() &&
           stream.chunks.front().offset + stream.chunks.front().bytes.size() <= stream.acked_end) {
      // Dropping the chunk releases its owner. The library may resend from this memory until it is
      // acknowledged, so it must not go earlier.
      stream.chunks.pop_front();
    }
    stream.send_changed.notify();
    connection.notify_connection_room();
    return 0;
  }

  // Ends the stream's state. Errors are stored only when the library supplies an application error
  // code, and only on a side that had not already ended.
  static int stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                          std::uint64_t code, void* user_data, void*) {
    auto& connection = of(user_data);
    auto found = connection.streams_.find(stream_id);
    if (found != connection.streams_.end()) {
      auto& stream = *found->second;
      stream.closed = true;
      if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0) {
        if (!stream.fin_received && !stream.recv_error && !stream.recv_stopped) {
          stream.recv_error = IoError::with_text(
              IoErrorKind::ConnectionReset, fmt::format("the peer reset the stream (code {})", code));
        }
        // The send side counts as complete once its FIN was sent and its bytes are acknowledged:
        // 500 of 500 stores no error, 400 of 500 does.
        if (!stream.send_closed && !stream.send_error &&
            !(stream.fin_sent && stream.acked_end >= stream.queued_end)) {
          stream.send_error = IoError::with_text(
              IoErrorKind::ConnectionReset, fmt::format("the peer stopped the stream (code {})", code));
        }
      }
      // Wake before erasing: the reference comes from the map's shared pointer, which may be the
      // last one.
      stream.notify_both();
      connection.streams_.erase(found);
      connection.notify_connection_room();  // its bytes no longer count
    }
    // Gives the peer one new stream for each of its own that closed, even when no state was found;
    // otherwise its stream allowance would run out.
    if (!ngtcp2_conn_is_local_stream(conn, stream_id) && ngtcp2_is_bidi_stream(stream_id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    connection.notify();
    return 0;
  }

  // Affects the receive side only. Bytes already buffered can still be read, since try_read
  // returns them before the error, and an error stored earlier is kept.
  static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code,
                          void* user_data, void*) {
    auto& connection = of(user_data);
    auto found = connection.streams_.find(stream_id);
    if (found == connection.streams_.end() && ngtcp2_is_bidi_stream(stream_id) &&
        !ngtcp2_conn_is_local_stream(connection.conn_, stream_id)) {
      // A stream the peer reset before any of its data arrived still reaches the
      // acceptor, so the reset is seen rather than lost.
      auto stream = std::make_shared<QuicStreamState>(connection.executor());
      stream->id = stream_id;
      found = connection.streams_.emplace(stream_id, stream).first;
      connection.incoming_.push_back(stream);
    }
    if (found != connection.streams_.end() && !found->second->recv_error) {
      found->second->recv_error = IoError::with_text(
          IoErrorKind::ConnectionReset, fmt::format("the peer reset the stream (code {})", code));
    }
    if (found != connection.streams_.end()) found->second->recv_changed.notify();
    connection.notify();
    return 0;
  }

  // Clears the blocked mark once the peer raises this stream's window. It wakes no waiter itself.
  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                                    void* user_data, void*) {
    auto& connection = of(user_data);
    auto found = connection.streams_.find(stream_id);
    if (found != connection.streams_.end() && found->second->send_blocked) {
      found->second->send_blocked = false;
    }
    return 0;
  }

  static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
    of(user_data).notify();
    return 0;
  }

  static int early_data_rejected(ngtcp2_conn*, void* user_data) {
    of(user_data).refuse_early_streams();
    return 0;
  }
};

ngtcp2_callbacks quic_library_callbacks(bool server) {
  // Value-initialised, so callbacks not set below are null, which the library reads as not
  // provided.
  ngtcp2_callbacks callbacks{};
  // The sides start differently: a server derives its Initial keys from the client's first packet,
  // while a client produces that first flight and must be able to answer a Retry.
  if (server) {
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = ConnectionCallbacks::rand;
  callbacks.get_new_connection_id = ConnectionCallbacks::get_new_connection_id;
  callbacks.remove_connection_id = ConnectionCallbacks::remove_connection_id;
  callbacks.handshake_completed = ConnectionCallbacks::handshake_completed;
  callbacks.handshake_confirmed = ConnectionCallbacks::handshake_confirmed;
  callbacks.recv_tx_key = ConnectionCallbacks::recv_tx_key;
  callbacks.stream_open = ConnectionCallbacks::stream_open;
  callbacks.recv_stream_data = ConnectionCallbacks::recv_stream_data;
  callbacks.acked_stream_data_offset = ConnectionCallbacks::acked_stream_data_offset;
  callbacks.stream_close = ConnectionCallbacks::stream_close;
  callbacks.stream_reset = ConnectionCallbacks::stream_reset;
  callbacks.extend_max_stream_data = ConnectionCallbacks::extend_max_stream_data;
  callbacks.extend_max_local_streams_bidi = ConnectionCallbacks::extend_max_local_streams_bidi;
  callbacks.early_data_rejected = ConnectionCallbacks::early_data_rejected;
  return callbacks;
}

}  // namespace orb::mesh
