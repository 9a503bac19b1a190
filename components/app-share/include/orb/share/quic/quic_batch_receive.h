// The receiving side of a QUIC transfer, one call per incoming connection whose key
// the handshake proved. The first bidirectional stream is the control stream: its first
// frame must be the manifest (a peer of another release gets kind 4, a transfer this
// peer was already delivered kind 5), which goes to routing as an incoming offer; while
// it is pending the control stream is watched (the sender's kind 1 cancels; a lost
// control stream may be replaced once, within 5 s, by a fresh one carrying the same
// transfer). A reject is kind 3; an accept is kind 2, then every file on a stream of its
// own, at most 8 at once, while the control stream is watched for the sender's cancel.
//
// On success the batch's resume rows go, Completed is published and the transfer is
// remembered as delivered to this peer. A receive that fails on this side (not by the
// link) tells the sender why with kind 6, so it ends instead of offering again. A cancel
// from this side writes kind 1 on the control stream and stops the file streams with
// code 1, so the sender ends instead of reconnecting; a cancel from either side drops the
// batch's rows, every other failure keeps them for a later resume.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <tl/expected.hpp>

#include "orb/mesh/quic/endpoint.h"
#include "orb/share/transfer/byte_stream.h"
#include "orb/share/transfer/incoming_offer.h"
#include "orb/share/quic/quic_file_receive.h"
#include "orb/share/core/share_error.h"

namespace orb::share {

inline constexpr std::chrono::seconds kQuicManifestWait{60};
// How long an authenticated peer may take to open its control stream.
inline constexpr std::chrono::seconds kQuicFirstStreamWait{10};
inline constexpr std::chrono::seconds kQuicRebindWait{5};
inline constexpr std::chrono::seconds kQuicDrainWait{5};

struct QuicIncoming {
  std::shared_ptr<mesh::QuicConnection> connection;
  // As the transport proved it; none refuses the connection.
  std::optional<PeerKey> peer_key;
  // The peer's address as the endpoint saw it, passed on to routing.
  boost::asio::ip::tcp::endpoint peer_addr;
  // Held until the peer's key passed the checks; the listener counts connections
  // that are not authenticated yet this way.
  std::shared_ptr<void> unauthenticated_slot;
};

// Whether a later connection may get further after this failed receive: the link ended
// (the peer gone, the connection lost or taken over), or the data failed its hash (the
// partial is gone, a fresh send may pass). Any other failure is a refusal that the
// sender is told of on the control stream (kind 6) before the connection closes.
bool quic_receive_failure_retryable(const ShareError& error);

boost::asio::awaitable<tl::expected<void, ShareError>> quic_receive_batch(
    QuicIncoming incoming, IncomingShareContext share);

// The accepted batch's files: at most 8 file-stream tasks at once and never more
// streams than files, while the control stream is watched (the sender's kind 1 sets
// the batch's token and `sender_cancelled`; any other frame or a failed read ends the
// watch). A placed file gives up its slot once its final checkpoint is written; its
// stream is held apart until the sender acknowledged that. Ends at the first failed
// file, or once every file arrived and every final checkpoint was acknowledged.
boost::asio::awaitable<tl::expected<void, ShareError>> quic_batch_receive_loop(
    std::shared_ptr<QuicReceiveBatch> batch, std::shared_ptr<mesh::QuicConnection> connection,
    std::shared_ptr<QuicRecvHalf> control, std::shared_ptr<bool> sender_cancelled);

}  // namespace orb::share
