// The answering side of a byte-stream transfer (an accepted TCP connection, an incoming
// WebRTC data channel), one session per connection. It proves the sender's identity
// (the sender's KeyExchange, our signed KeyExchange with the chosen suite, the sender's
// signed Auth), reads the first Offer, looks up its checkpoint, hands it to routing as an
// IncomingOffer on the listener channel and waits for the decision while watching the
// sender's frames (a frame ready together with the decision wins). A refusal is one
// Reject frame; an acceptance receives the file and every further file of the batch on
// the same connection (each Offer checked against the accepted manifest), then lingers
// up to 10 s so the sender can read the last Ack.
//
// Waits: 30 s for each handshake message and for the Offer, 60 s for each next Offer of a
// batch (then ConnectionLost "timed out reading {label}"); the decision has no limit here
// (routing's offer deadline declines through the decision channel). The session writes
// nothing to the sender when it fails, except what the per-file receive sends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <tl/expected.hpp>

#include "orb/identity/device_identity.h"
#include "orb/rt/cancel_token.h"
#include "orb/rt/oneshot.h"
#include "orb/rt/queue.h"
#include "orb/rt/watch.h"
#include "orb/share/transfer/byte_stream.h"
#include "orb/share/wire/payload_records.h"
#include "orb/share/stream/receiver_handshake.h"
#include "orb/share/stream/stream_file_receive.h"
#include "orb/share/transfer/incoming_offer.h"
#include "orb/share/store/resume_state_store.h"
#include "orb/share/core/share_error.h"
#include "orb/share/core/transfer_progress.h"

namespace orb::share {

inline constexpr std::chrono::seconds kOfferWait{30};
inline constexpr std::chrono::seconds kNextBatchOfferWait{60};
inline constexpr std::chrono::seconds kSessionLinger{10};

struct ReceiverSessionInputs {
  std::unique_ptr<PeerStream> stream;
  boost::asio::ip::tcp::endpoint peer_addr;
  std::shared_ptr<const identity::DeviceIdentity> identity;
  ReceiveSettings settings;
  std::shared_ptr<const ReceiveContext> context;
  ResumeStateStore store;
  rt::BoundedSender<IncomingOffer> listener;
  // Held until the sender's identity is proven, then released: the listener counts the
  // connections that have not authenticated yet this way.
  std::shared_ptr<void> unauthenticated_slot = nullptr;
  // The whole handshake within this time, else ConnectionLost "handshake not completed
  // within {n}s"; none: only each message has its wait.
  std::optional<std::chrono::seconds> handshake_limit = std::nullopt;
  // How the connection came in, as whoever accepted it knows; handed on with the offer.
  Transport transport = Transport::Tcp;
  // From the sender's proof until the offer's decision the connection holds a place here;
  // one that finds none ends at once as Rejected. None: no bound.
  std::shared_ptr<AwaitingAcceptance> awaiting = nullptr;
  // The connection runs on a thread of its own (a worker lane), not the shared pool.
  bool own_thread = false;
};

// Offer `index` of a batch (0 for the first) against entry `index` of the accepted
// manifest: the same file key and size, else Protocol "batch offer {} does not match its
// manifest entry".
tl::expected<void, ShareError> receive_batch_offer_check(
    const std::vector<std::pair<std::string, std::uint64_t>>& manifest, std::size_t index,
    const TransferOffer& offer);

// One whole session: success after a Reject or after every file was received and
// verified.
boost::asio::awaitable<tl::expected<void, ShareError>> receiver_session(
    ReceiverSessionInputs inputs);

}  // namespace orb::share
