// The hand-off of an incoming transfer between the accept side, the receiving engines and
// the share module. An accept loop gives every connection it takes an
// IncomingShareContext naming the Transport it took the connection on; the connection's
// engine (the byte-stream receiver session, the
// QUIC batch receive) proves the sender, reads the transfer's first offer and hands it
// over as an IncomingOffer on the context's queue, then waits on the offer's one-shot
// channel for the one TransferDecision routing or the user gives it. An offer that waits
// for the user keeps that channel in its OfferDecisionHandle, in the module's pending
// offers.
//
// Nothing here fails by itself. A queue whose reader has gone fails the engine's hand-off
// (Protocol "listener dropped"); an offer let go without a decision closes its channel,
// which the engine reads as Protocol "decision channel dropped".
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "orb/identity/device_identity.h"
#include "orb/rt/cancel_token.h"
#include "orb/rt/clock.h"
#include "orb/rt/oneshot.h"
#include "orb/rt/queue.h"
#include "orb/share/chunk/chunk_open.h"
#include "orb/share/core/transfer_progress.h"
#include "orb/share/store/failure_store.h"
#include "orb/share/store/resume_state_store.h"
#include "orb/share/transfer/awaiting_acceptance.h"
#include "orb/share/wire/payload_records.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::share {

class PartialWriters;

// Which transport carried an incoming connection, as the accept loop that took it knows
// it. Its label is what the transfer's history row and events name as its transport.
enum class Transport : std::uint8_t {
  Tcp,         // "tcp": a byte stream over TCP from the peer's own address
  RadioProxy,  // "radio-proxy": a byte stream over TCP from loopback, relayed by a local
               // proxy of a radio link
  Quic,        // "quic"
};

std::string_view transport_label(Transport transport);

// What the listener's settings give every receive.
struct ReceiveSettings {
  // W; 0 counts as 1.
  std::size_t pipeline_depth = 4;
  // The largest confirmation interval.
  std::uint64_t confirmation_ceiling = 1048576;
  // How long an accepted transfer that stopped moving is taken up again by a re-offer
  // without asking: the share module's offer deadline.
  std::chrono::seconds accepted_window{150};
};

// Shared by every receive of the listener. Everything pointed to outlives the receives.
struct ReceiveContext {
  boost::asio::thread_pool* blocking = nullptr;
  rt::Clock* clock = nullptr;
  FailureStore* failures = nullptr;
  // The partials running receives hold; none: a held partial is always refused.
  PartialWriters* writers = nullptr;
};

// What the handshake leaves for the per-file receive: the chosen suite with the
// receive key (none only on transports that protect the data themselves) and the
// sender's identity key as the handshake proved it. The key is wiped when it goes.
struct SessionCrypto {
  std::optional<ChunkCipher> cipher;
  PeerKey peer_identity_key{};
  ~SessionCrypto();
};

// Routing's answer to an incoming offer: Accept into a save folder, or Reject.
struct TransferDecision {
  enum class Kind { Accept, Reject };
  Kind kind = Kind::Reject;
  std::filesystem::path save_dir;

  static TransferDecision accept(std::filesystem::path save_dir) {
    return TransferDecision{Kind::Accept, std::move(save_dir)};
  }
  static TransferDecision reject() { return TransferDecision{}; }
};

// The one-shot channel an offer's decision travels on, the receiver's end waiting.
using OfferDecisionSender = rt::OneshotSender<TransferDecision>;

// What a receiver hands to routing for the first Offer of a transfer.
struct IncomingOffer {
  TransferOffer offer;
  // The save folder of a checkpoint of this transfer id that fits this offer, and the key
  // proven on the connection that wrote it (none for a row written without one). Routing
  // resumes into the folder only when that key is `peer_identity_key`; the receive itself
  // never resumes from a row of another key.
  std::optional<std::filesystem::path> checkpoint_dir;
  std::optional<PeerKey> checkpoint_peer_key;
  // 0.0.0.0:0 when the transport has no address.
  boost::asio::ip::tcp::endpoint peer_addr;
  ProgressReceiver progress;
  rt::CancelToken cancel;
  PeerKey peer_identity_key{};
  OfferDecisionSender decision;
  Transport transport = Transport::Tcp;
  // The folder of the accepted transfer this offer continues: proven by the key it was
  // accepted on and naming exactly the files accepted, under its transfer id or, after
  // the sender restarted, under a new one. Routing accepts it into that folder without
  // asking; none when nothing accepted fits.
  std::optional<std::filesystem::path> accepted_dir = std::nullopt;
  // The offer's transfer id was accepted for other files than the offer names now.
  bool accepted_files_changed = false;
  // The sender's transfer id `accepted_dir` was accepted under when it is not this
  // offer's (the sender restarted and sent again): this transfer has no history row
  // yet, and the earlier transfer's row ends as this one ends.
  std::optional<proto::Uuid> continues_transfer_id = std::nullopt;
};

// What every connection's receiver is given: this device's identity, the receive
// settings and context, the resume-state store, the hand-off queue's sending end, and
// the transport of the connection, which the accept loop sets on the copy it gives the
// connection it took.
struct IncomingShareContext {
  std::shared_ptr<const identity::DeviceIdentity> identity;
  ReceiveSettings settings;
  std::shared_ptr<const ReceiveContext> receive;
  ResumeStateStore store;
  rt::BoundedSender<IncomingOffer> offers;
  Transport transport = Transport::Tcp;
  // Shared by every copy, so both engines of one listener count against the same bounds.
  std::shared_ptr<AwaitingAcceptance> awaiting = AwaitingAcceptance::create();
};

// An incoming offer that waits for the user, as the module's pending offers keep it.
// The decision channel is shared so the table can hand out copies of the handle; the
// first decision sent through any copy spends it.
struct OfferDecisionHandle {
  TransferOffer offer;
  std::shared_ptr<OfferDecisionSender> decision;
  ProgressReceiver progress;
  std::optional<rt::CancelToken> cancel;
  // Set by whoever takes the offer out of pending_offers, which ends its watcher.
  rt::CancelToken answered = rt::CancelToken();
};

}  // namespace orb::share
