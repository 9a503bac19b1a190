// What a send task needs beyond its own inputs and the chosen device's SendTarget
// (send_target.h): the engines the task drives, each behind an interface so that the
// service plugs in what this build has and a test scripts what it needs:
//
// - SendConnector makes one connection effort per attempt (the service's is the
//   connection strategy, mesh_send_connector_new);
// - QuicBatchSender (quic_batch_sender.h) sends a batch over a QUIC connection,
//   established or still resuming its session; without one a QUIC connection fails the
//   attempt at once with Protocol (kQuicUnavailableText), which is final;
// - DirectPathProber watches for a direct path while a transfer runs over a WebRTC
//   data channel and raises the promotion signal; without one no probe runs and the
//   transfer stays on the channel;
// - SendTargetSource says where the chosen device is now, before every attempt after
//   the first; without one every attempt dials the target the send started with.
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
#include "orb/share/core/share_error.h"
#include "orb/share/quic/quic_batch_sender.h"
#include "orb/share/send/send_target.h"
#include "orb/share/stream/promotion_signal.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::share {

class SendConnector {
 public:
  virtual ~SendConnector() = default;
  // One fresh connection effort to the target for this transfer.
  virtual boost::asio::awaitable<mesh::ConnectResult> connect(const SendTarget& target,
                                                              const proto::Uuid& transfer_id) = 0;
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
  std::shared_ptr<SendTargetSource> targets;  // null: the target never changes
  std::shared_ptr<rt::Clock> clock;          // required: back-off, elapsed times, limits
  // File reads, hashing, compression and sealing.
  std::shared_ptr<boost::asio::thread_pool> blocking;  // required
  // Each send task runs on a thread of its own (a worker lane), so a small file is read
  // and sealed there rather than on `blocking`.
  bool own_thread = false;
};

// The service's connector: one connect_peer effort per call with this device's key,
// the target's facts and the socket buffer sizes of the configuration, on `clock`.
// The stages are shared for the connector's life; a null one is a stage this build
// cannot run.
std::shared_ptr<SendConnector> mesh_send_connector_new(std::array<std::uint8_t, 32> identity_key,
                                                       mesh::SocketBufferSizes socket_buffers,
                                                       std::shared_ptr<rt::Clock> clock,
                                                       mesh::ConnectionStages stages = {});

// The connect_peer parameters of a target.
mesh::ConnectPeerParams send_target_connect_params(const SendTarget& target,
                                                   const std::array<std::uint8_t, 32>& identity_key,
                                                   const mesh::SocketBufferSizes& socket_buffers);

}  // namespace orb::share
