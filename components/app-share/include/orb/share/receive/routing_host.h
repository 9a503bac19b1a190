// What the routing of incoming offers needs of the service around it: the share
// module's operations on claimed ids, pending offers, history rows, events and failure
// records, and the answers to the questions its auto-accept rules ask, one for each fact
// they need (AutoAcceptNeed), and to where an accepted file goes. The host keeps the
// locks those answers are read under; routing never holds one. The share module
// implements it once per incoming connection; tests and the transfer tool implement it
// to record or print every call.
//
// Routing calls every operation from the routing task's own thread. The operations do
// not fail towards routing: a history write, an event without listeners or a failure
// record that cannot be stored is the host's own business.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orb/proto/uuid.h"
#include "orb/share/wire/paste_container.h"
#include "orb/share/wire/payload_records.h"
#include "orb/share/quic/replay_window.h"
#include "orb/share/core/share_error.h"
#include "orb/share/receive/auto_accept.h"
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
  // transfer's end. `continues` names the earlier transfer (by its sender's transfer id)
  // whose acceptance this one resumes under a new id; that transfer's row ends as this
  // one ends.
  virtual void share_incoming_file_offer(const proto::Uuid& transfer_id, const TransferOffer& offer,
                                         const std::filesystem::path& save_dir,
                                         IncomingAcceptHandle accepted,
                                         std::optional<proto::Uuid> continues) = 0;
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
  // Whether a PasteReceiver is installed in the share module.
  virtual bool paste_receiver_installed() = 0;
  // The share module's data directory, the base of "staging" and "pastes".
  virtual std::filesystem::path data_dir() = 0;

  // AutoAcceptNeed::PairedDevices: routing_paired_devices under one hold of the identity
  // store's mutex.
  virtual PairedDeviceFacts paired_devices(const PeerKey& proven_key,
                                           const proto::Uuid& claimed_device_id) = 0;
  // AutoAcceptNeed::Owner: the owner (account user id) of a proven key, by the local pin,
  // else the account service's answer, which is then pinned; none when there is none.
  virtual boost::asio::awaitable<std::optional<proto::Uuid>> resolve_peer_trust(
      const PeerKey& proven_key) = 0;
  // AutoAcceptNeed::SignedInUser: the signed-in account's user id, read under the session
  // lock; none when signed out.
  virtual boost::asio::awaitable<std::optional<proto::Uuid>> signed_in_user() = 0;
  // AutoAcceptNeed::OwnDevicesSetting: auto_accept_own_devices as stored, read under the
  // identity store's mutex taken inside the session lock; none when absent or unreadable.
  virtual boost::asio::awaitable<std::optional<std::string>> own_devices_setting() = 0;
  // AutoAcceptNeed::ContactTrust: the auto_trust flag of `owner` in the contacts cache,
  // read under its read lock; none when the owner is no contact.
  virtual boost::asio::awaitable<std::optional<bool>> contact_auto_trust(
      const proto::Uuid& owner) = 0;

  // auto_accept_save_dir as stored; none when absent or unreadable.
  virtual std::optional<std::string> auto_accept_save_dir_setting() = 0;
  // A copy of the current save folder (the save_dir setting), read under its read lock.
  virtual boost::asio::awaitable<std::filesystem::path> current_save_dir() = 0;

  // Where folder creation, staged reads and folder removal run.
  virtual boost::asio::thread_pool& blocking_pool() = 0;
};

}  // namespace orb::share
