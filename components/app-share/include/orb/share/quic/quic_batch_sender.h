// The QUIC engine as the send task drives it: a batch of files handed over whole, sent
// over a QUIC connection that is established or still resuming its session. The service
// plugs in its sender (quic_batch_sender_new), a test scripts one; a build without one
// has none, and the send task fails a QUIC connection at once.
//
// Sending never fails by throwing: every failure is a value, which the send task judges
// as it judges any attempt's (an interruption may be tried again, the rest ends the send).
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tl/expected.hpp>

#include "orb/mesh/quic/endpoint.h"
#include "orb/proto/uuid.h"
#include "orb/rt/cancel_token.h"
#include "orb/share/core/share_config.h"
#include "orb/share/core/share_error.h"
#include "orb/share/core/transfer_progress.h"
#include "orb/share/transfer/selection_walk.h"

namespace orb::share {

// One file of a send: where to read it, the name the receiver files it under (for a
// file inside a selected folder its path relative to the selection) and its size when
// the send was gathered.
using BatchItem = SelectedFile;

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
  // The name the offers give for this device; none: the environment's.
  std::optional<std::string> sender_name;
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

}  // namespace orb::share
