// The sending side of a QUIC transfer. The connection's handshake proved both keys, so
// there is no application-layer handshake: the sender opens a control stream, writes
// the batch's manifest as control frame kind 0, waits there for the receiver's decision
// and, after an accept, sends every file on a stream of its own, at most 8 at a time,
// while watching the control stream for the receiver's cancel.
//
// Two entries: quic_send_batch on an established connection (the proven key must be
// the chosen device's, else RecipientMismatch before any stream is opened), and
// quic_send_batch_0rtt on a connection still resuming its session, whose manifest
// travels in the first flight. The 0-RTT wait is the transport's confirmation (at most
// 8 s); its failure is ConnectionLost. When the peer refused the early data the
// manifest is re-sent on a new stream and the decision read only there, whatever the
// early stream's write gave.
//
// A cancel by either side ends the batch as Cancelled: this side's token writes kind 1
// first; the receiver's kind 1, or file streams it stops for the cancel, are taken as
// Cancelled too, so the send task does not reconnect. Every other file failure writes
// kind 1 to the receiver and is returned for the send task to judge.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "orb/identity/device_identity.h"
#include "orb/mesh/connection/connect_peer.h"
#include "orb/mesh/connection/quic_stage.h"
#include "orb/mesh/quic/endpoint.h"
#include "orb/rt/cancel_token.h"
#include "orb/rt/clock.h"
#include "orb/share/transfer/byte_stream.h"
#include "orb/share/wire/payload_records.h"
#include "orb/share/quic/quic_batch_sender.h"
#include "orb/share/quic/quic_control_frame.h"
#include "orb/share/quic/quic_transfer_endpoint.h"
#include "orb/share/core/share_error.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::share {

// How long the sender waits, after a receiver stopped a file stream, for the cancel
// that usually comes with it on the control stream.
inline constexpr std::chrono::seconds kQuicCancelGrace{2};

// This device as the sender of a QUIC batch, and the engines the batch runs on.
struct QuicSendEnvironment {
  proto::Uuid device_id;
  std::string device_name;
  mesh::QuicKey own_key{};
  // The 0-RTT address memory of the QUIC stage whose resumed dials this sender confirms.
  std::shared_ptr<mesh::QuicZeroRttMemory> zero_rtt;
  boost::asio::thread_pool* blocking = nullptr;
  rt::Clock* clock = nullptr;
};

// One offer per file, in order: the first carries the preview and the (name, size) list
// of the batch; all carry the batch's send nonce. Protocol "no files to send (empty
// batch)" for an empty list; a file's offer failure as it is.
boost::asio::awaitable<tl::expected<std::vector<TransferOffer>, ShareError>> quic_prepare_manifest(
    const QuicBatchInput& batch, const QuicSendEnvironment& environment);

boost::asio::awaitable<tl::expected<void, ShareError>> quic_send_batch(
    std::shared_ptr<mesh::QuicConnection> connection, const QuicBatchInput& batch,
    const QuicSendEnvironment& environment);

boost::asio::awaitable<tl::expected<void, ShareError>> quic_send_batch_0rtt(
    std::shared_ptr<mesh::QuicConnection> connection, const QuicBatchInput& batch,
    const QuicSendEnvironment& environment);

// After the manifest was written on the control stream: the decision, then the files.
boost::asio::awaitable<tl::expected<void, ShareError>> quic_await_decision_and_send(
    std::shared_ptr<mesh::QuicConnection> connection, std::shared_ptr<QuicSendHalf> control_send,
    std::shared_ptr<QuicRecvHalf> control_recv, std::vector<TransferOffer> offers,
    const QuicBatchInput& batch, const QuicSendEnvironment& environment);

// None when the token was set (looked at first on every wake), else one control frame
// read without a time limit.
boost::asio::awaitable<std::optional<tl::expected<ControlFrame, ShareError>>>
quic_decision_or_cancel(const rt::CancelToken& token, QuicRecvHalf& control, rt::Clock& clock);

using QuicFileOperation =
    std::function<boost::asio::awaitable<tl::expected<void, ShareError>>(std::uint64_t)>;

// Files 0 .. file_count - 1 through `send_file`, in order, at most 8 at once, side by
// side in the calling task, while the control stream is watched: the receiver's kind 1
// is Cancelled ("receiver cancelled the transfer"), any other kind Protocol "unexpected
// control message {} during the transfer", a failed read only ends the watch. The first
// file failure ends the loop at once, or, with the token set, once the files still
// running ended.
boost::asio::awaitable<tl::expected<void, ShareError>> quic_batch_send_loop(
    std::size_t file_count, QuicFileOperation send_file, rt::CancelToken token,
    std::shared_ptr<QuicRecvHalf> control, rt::Clock& clock);

// The service's QUIC sender: every batch runs on the endpoint's strand, which also
// takes over the connection handle.
std::shared_ptr<QuicBatchSender> quic_batch_sender_new(QuicTransferEndpoint endpoint,
                                                       QuicSendEnvironment environment);

// The connection strategy's QUIC stage, run on the endpoint's strand, and the 0-RTT
// address memory the stage owns (the sender's confirmations forget from it).
struct EndpointQuicStage {
  std::shared_ptr<mesh::QuicStage> stage;
  std::shared_ptr<mesh::QuicZeroRttMemory> zero_rtt;
};
EndpointQuicStage quic_stage_on_endpoint(QuicTransferEndpoint endpoint,
                                         const identity::DeviceSigningKey& key,
                                         std::shared_ptr<rt::Clock> clock,
                                         mesh::QuicStageLimits limits = {});

}  // namespace orb::share
