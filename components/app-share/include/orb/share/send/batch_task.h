// The multi-item send task: delivers a list of files to one chosen device. Up to six
// attempts, each one connection effort, on which the whole batch is sent from its first
// item: over QUIC by the QUIC sender, over a byte stream by send_batch_stream (one
// handshake, then one stream sender session per item on the same connection). The
// senders resume what the receiver already confirmed, so a reconnect re-sends nothing
// confirmed. Io, ConnectionLost and Promote in attempts 1 to 5 pause the transfer and
// reconnect after the back-off; every other failure, and any in attempt 6, ends it.
//
// Like the single-file task it returns nothing: the progress channel's last value is
// the terminal one (Completed from the sender; Failed, Rejected or Cancelled from this
// task, published after the failure record is stored), the failure store holds exactly
// one record for a transfer that does not complete, and the transfer's resume rows are
// cleared whatever the outcome. Log target app_share::manager; send_batch_stream logs
// under app_share::sender.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <tl/expected.hpp>
#include <vector>

#include "orb/proto/uuid.h"
#include "orb/rt/cancel_token.h"
#include "orb/rt/clock.h"
#include "orb/share/transfer/byte_stream.h"
#include "orb/share/store/failure_store.h"
#include "orb/share/store/resume_state_store.h"
#include "orb/share/send/send_connector.h"
#include "orb/share/core/share_config.h"
#include "orb/share/core/share_error.h"
#include "orb/share/send/transfer_manager.h"
#include "orb/share/core/transfer_progress.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::share {

// Everything the task owns for its life, as the start of a multi-item send makes it.
struct SendBatchTaskInput {
  proto::Uuid transfer_id;
  // In offer and manifest order.
  std::vector<BatchItem> items;
  ShareConfig config;
  SendTarget target;
  ProgressSender progress;
  rt::CancelToken cancel;
  std::array<std::uint8_t, 16> send_nonce{};
  std::shared_ptr<FailureStore> failures;
  ResumeStateStore resume_store;
  std::shared_ptr<const TransportContext> transport_context;
  SendEngines engines;
};

boost::asio::awaitable<void> send_batch_task(SendBatchTaskInput input);

// How a stream sender session's counts sit inside the batch.
struct BatchProgress {
  std::uint64_t bytes_before = 0;   // bytes of the items finished in this call
  std::uint64_t chunks_before = 0;  // their chunks
  std::uint64_t total_bytes = 0;    // the whole batch
  std::uint64_t chunks_done = 0;    // equal to chunks_before; for the final record
  std::uint32_t chunk_size = 262144;
  bool is_batch = false;
};

// max(1, ceil(size / chunk_size)): an empty file counts as one chunk. `chunk_size` > 0.
std::uint64_t batch_item_chunks(std::uint64_t size, std::uint32_t chunk_size);

// What send_batch_stream borrows from the task; everything lives as long as the call.
struct BatchStreamInput {
  proto::Uuid transfer_id;
  const std::vector<BatchItem>* items = nullptr;
  std::optional<std::array<std::uint8_t, 32>> expected_key;
  const ShareConfig* config = nullptr;
  ProgressSender* progress = nullptr;
  rt::CancelToken cancel;
  std::optional<ResumeStateStore> resume_store;
  const TransportContext* transport_context = nullptr;
  std::array<std::uint8_t, 16> send_nonce{};
  rt::Clock* clock = nullptr;
  boost::asio::thread_pool* blocking = nullptr;
  bool own_thread = false;  // as SendEngines::own_thread
  // The name the offers give for this device; none: the identity's.
  std::optional<std::string> sender_name;
};

// The whole batch over one byte stream: KeyExchanging, the handshake, then each item
// in order (a Cancel frame and Cancelled when the token is set between items); for two
// or more items the final Completed with every chunk counted. An empty list is Protocol
// "no files to send (empty batch)" before anything is written or published. The first
// failure of the handshake or a session is returned as it is.
boost::asio::awaitable<tl::expected<void, ShareError>> send_batch_stream(PeerStream& stream,
                                                                         BatchStreamInput input);

}  // namespace orb::share
