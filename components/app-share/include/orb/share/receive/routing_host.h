// What the routing of incoming offers needs of the service around it: the share
// module's operations on claimed ids, pending offers, history rows, events and failure
// records, and the runtime members its auto-accept rules read (the identity store
// behind its blocking mutex, the account session, the contacts cache and the current
// save folder). The share module implements it once per incoming connection; tests and
// the transfer tool implement it to record or print every call.
//
// Routing never holds a lock of the host across a call into it, and calls every
// operation from the routing task's own thread. The operations do not fail towards
// routing: a history write, an event without listeners or a failure record that cannot
// be stored is the host's own business.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orb/identity/account_session.h"
#include "orb/identity/identity_store.h"
#include "orb/proto/uuid.h"
#include "orb/rt/async_mutex.h"
#include "orb/rt/rw_lock.h"
#include "orb/share/wire/paste_container.h"
#include "orb/share/wire/payload_records.h"
#include "orb/share/quic/replay_window.h"
#include "orb/share/core/share_error.h"
#include "orb/share/receive/transfer_decision.h"
#include "orb/share/transfer/incoming_offer.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::share {

class ShareRoutingHost {
 public:
  virtual ~ShareRoutingHost() = default;

  // False when the id is a pending offer or claimed already: the offer is a duplicate.
  // The claimed-id lock is taken first and the pending-offer lock inside it.
  virtual bool share_claim_incoming_transfer_id(const proto::Uuid& transfer_id) = 0;
  // Releasing an id that is not claimed does nothing.
  virtual void share_release_incoming_transfer_id(const proto::Uuid& transfer_id) = 0;

  // The "pending" history row of an ordinary file offer, written before any decision.
  virtual void share_history_record_incoming(const proto::Uuid& transfer_id,
                                             const TransferOffer& offer) = 0;
  // Publishes "incoming_transfer", keeps the handle (and with it the decision) under the
  // id and starts the offer's deadline.
  virtual void share_register_pending_offer(const proto::Uuid& transfer_id,
                                            const TransferOffer& offer,
                                            OfferDecisionHandle handle) = 0;
  // A file accepted without asking: "transfer_auto_accepted", the progress and cancel
  // handles kept for clients, the history row with its save path and the watcher of the
  // transfer's end.
  virtual void share_incoming_file_offer(const proto::Uuid& transfer_id, const TransferOffer& offer,
                                         const std::filesystem::path& save_dir,
                                         IncomingAcceptHandle accepted) = 0;
  // A received text: its "completed" history row and "incoming_text".
  virtual void share_incoming_text(const proto::Uuid& transfer_id, const TransferOffer& offer,
                                   std::string text) = 0;
  // A received clipboard item, handed to the installed PasteReceiver.
  virtual void share_incoming_paste(const proto::Uuid& transfer_id, const TransferOffer& offer,
                                    const PasteManifest& manifest,
                                    std::vector<std::uint8_t> content) = 0;
  // The failure of an incoming transfer that routing handles itself: the record, the
  // history row's failure columns and "transfer_failed".
  virtual boost::asio::awaitable<void> share_record_transfer_failure(const proto::Uuid& transfer_id,
                                                                     TransferOffer offer,
                                                                     ShareError error) = 0;

  // slatebox_enabled reads exactly "true".
  virtual bool share_slatebox_enabled() = 0;
  // The owner (account user id) of a proven key: the local pin, else the account
  // service's answer; none when there is none.
  virtual boost::asio::awaitable<std::optional<proto::Uuid>> resolve_peer_trust(
      const PeerKey& proven_key) = 0;
  // Whether a PasteReceiver is installed in the share module.
  virtual bool paste_receiver_installed() = 0;
  // The share module's data directory, the base of "staging" and "pastes".
  virtual std::filesystem::path data_dir() = 0;

  // Runs `use` with the identity store's mutex held; `use` must not suspend.
  virtual void with_identity_store(const std::function<void(identity::IdentityStore&)>& use) = 0;
  // The signed-in account's session, none when signed out.
  virtual const rt::AsyncMutex<std::optional<identity::AuthTokens>>& account_session() = 0;
  // Contact user id to its auto_trust flag.
  virtual const rt::AsyncRwLock<std::map<proto::Uuid, bool>>& contacts_cache() = 0;
  // The current save folder (the save_dir setting).
  virtual const rt::AsyncRwLock<std::filesystem::path>& save_dir() = 0;
  // Where folder creation, staged reads and folder removal run.
  virtual boost::asio::thread_pool& blocking_pool() = 0;
};

}  // namespace orb::share
