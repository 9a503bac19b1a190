// What a send task needs beyond its own inputs: the facts about the chosen device that
// the connection strategy reads (SendTarget), and the engines the task drives, each
// behind an interface so that the service plugs in what this build has and a test
// scripts what it needs:
//
// - SendConnector makes one connection effort per attempt (the service's is the
//   connection strategy, mesh_send_connector_new);
// - QuicBatchSender sends a batch over a QUIC connection, established or still
//   resuming its session; without one a QUIC connection fails the attempt at once with
//   Protocol (kQuicUnavailableText), which is final;
// - DirectPathProber watches for a direct path while a transfer runs over a WebRTC
//   data channel and raises the promotion signal; without one no probe runs and the
//   transfer stays on the channel.
//
// None of the interfaces fails by throwing: every failure is a value.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/mesh/connection/connect_peer.h"
#include "orb/mesh/signaling/client.h"
#include "orb/mesh/signaling/turn_credentials.h"
#include "orb/mesh/discovery/discovered_device.h"
#include "orb/proto/uuid.h"
#include "orb/rt/cancel_token.h"
#include "orb/rt/clock.h"
#include "orb/rt/task_handle.h"
#include "orb/share/promotion_signal.h"
#include "orb/share/selection_walk.h"
#include "orb/share/share_config.h"
#include "orb/share/share_error.h"
#include "orb/share/transfer_progress.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::share {

// The chosen device as the start of a send found it; handed to the connector unchanged.
struct SendTarget {
  proto::Uuid device_id;
  // Its known direct addresses, in the order of the merged device list.
  std::vector<mesh::SocketAddress> addresses;
  // The addresses local discovery vouched for, ascending.
  std::vector<mesh::SocketAddress> vouched_addresses;
  // The key the device must prove (its 32-byte public key); none: no recipient pinning.
  std::optional<std::array<std::uint8_t, 32>> expected_key;
  bool locally_discovered = false;
  mesh::SendRoute route_kind = mesh::SendRoute::StreamOnly;
  std::shared_ptr<mesh::SignalingClient> signaling;  // null: no signaling session
  std::optional<mesh::TurnCredentials> turn;         // none: no TURN credentials
};

// One file of a send: where to read it, the name the receiver files it under (for a
// file inside a selected folder its path relative to the selection) and its size when
// the send was gathered.
using BatchItem = SelectedFile;

class SendConnector {
 public:
  virtual ~SendConnector() = default;
  // One fresh connection effort to the target for this transfer.
  virtual boost::asio::awaitable<mesh::ConnectResult> connect(const SendTarget& target,
                                                              const proto::Uuid& transfer_id) = 0;
};

// A batch handed to a QUIC sender; everything borrowed lives as long as the call.
struct QuicBatchInput {
  proto::Uuid transfer_id;
  std::span<const BatchItem> files;
  const ShareConfig* config = nullptr;
  ProgressSender* progress = nullptr;
  rt::CancelToken cancel;
  // A peer whose QUIC-proven key differs is refused, fail closed.
  std::optional<std::array<std::uint8_t, 32>> expected_key;
  // Copied into every offer: the receiver names the transfer sender id XOR nonce.
  std::array<std::uint8_t, 16> send_nonce{};
};

class QuicBatchSender {
 public:
  virtual ~QuicBatchSender() = default;
  // Over an established connection.
  virtual boost::asio::awaitable<tl::expected<void, ShareError>> send_batch(
      std::shared_ptr<mesh::QuicConnection> connection, const QuicBatchInput& batch) = 0;
  // Over a connection still resuming its session: the manifest in the 0-RTT flight.
  virtual boost::asio::awaitable<tl::expected<void, ShareError>> send_batch_0rtt(
      std::shared_ptr<mesh::QuicConnection> connection, const QuicBatchInput& batch) = 0;
};

class DirectPathProber {
 public:
  virtual ~DirectPathProber() = default;
  // Starts the probe as a task of its own on `executor`; it raises `signal` once one of
  // `addresses` answers and ends by itself when `cancel` is set. The send task aborts it
  // through the handle when the session ends.
  virtual rt::TaskHandle<void> spawn(const boost::asio::any_io_executor& executor,
                                     std::vector<mesh::SocketAddress> addresses,
                                     proto::Uuid device_id, rt::CancelToken cancel,
                                     PromotionSignal signal) = 0;
};

// The text of the Protocol failure of a QUIC connection that no QUIC sender serves.
inline constexpr std::string_view kQuicUnavailableText =
    "QUIC transfers are not available in this build";

struct SendEngines {
  std::shared_ptr<SendConnector> connector;  // required
  std::shared_ptr<QuicBatchSender> quic;     // null: QUIC connections fail with Protocol
  std::shared_ptr<DirectPathProber> prober;  // null: no promotion probe
  std::shared_ptr<rt::Clock> clock;          // required: back-off, elapsed times, limits
  // File reads, hashing, compression and sealing.
  std::shared_ptr<boost::asio::thread_pool> blocking;  // required
};

// The service's connector: one connect_peer effort per call with this device's key,
// the target's facts and the socket buffer sizes of the configuration, on `clock`.
// The engines are shared for the connector's life; a null one is a stage this build
// cannot run.
std::shared_ptr<SendConnector> mesh_send_connector_new(
    std::array<std::uint8_t, 32> identity_key, mesh::SocketBufferSizes socket_buffers,
    std::shared_ptr<rt::Clock> clock, std::shared_ptr<mesh::QuicStage> quic_stage = nullptr,
    std::shared_ptr<mesh::CandidateExchange> exchange = nullptr,
    std::shared_ptr<mesh::WebRtcOfferer> webrtc = nullptr);

// The connect_peer parameters of a target.
mesh::ConnectPeerParams send_target_connect_params(const SendTarget& target,
                                                   const std::array<std::uint8_t, 32>& identity_key,
                                                   const mesh::SocketBufferSizes& socket_buffers);

}  // namespace orb::share
