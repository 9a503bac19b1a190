/*
 * Carries out what the receive routing decides about an incoming transfer: it records history,
 * registers offers that need an answer, starts accepted ones, and delivers texts and pastes. An id
 * is claimed first and then recorded in history; if the history refuses it, the id goes into
 * refused_, which the later offer steps check before they show or start anything. Work that
 * outlasts a call is spawned on the runtime with its own copies of the shared tables. The
 * remaining methods answer routing's questions about trust, settings and the save folder from the
 * runtime's state.
 */
#include "orb/share/module/module_routing_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orb/identity/pinned_keys.h"
#include "orb/log/log.h"
#include "orb/proto/blake3.h"
#include "orb/proto/descriptor_io.h"
#include "orb/proto/paste_event.h"
#include "orb/proto/share_messages.h"
#include "orb/proto/unique_fd.h"
#include "orb/proto/utf8.h"
#include "orb/runtime/runtime.h"
#include "orb/share/store/history_writers.h"
#include "orb/share/module/offer_answers.h"
#include "orb/share/module/peer_trust.h"
#include "orb/share/module/share_settings.h"
#include "orb/share/receive/routing.h"
#include "orb/share/receive/transfer_decision.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;

}  // namespace

tl::expected<std::filesystem::path, std::string> share_store_paste_image(
    const std::filesystem::path& data_dir, const proto::Uuid& transfer_id,
    std::span<const std::uint8_t> content) {
  const auto folder = data_dir / kPastesFolderName;
  std::error_code ignored;
  // The error can be ignored: if the folder is still missing, the open below fails and reports
  // why.
  std::filesystem::create_directories(folder, ignored);
  const auto path = folder / (proto::uuid_to_string(transfer_id) + ".bin");
  // Written beside its final name and renamed over it, so a reader never sees half an
  // image and an earlier item of the same id is replaced whole. Owner-only: a clipboard
  // may hold anything.
  const auto partial = folder / ("." + proto::uuid_to_string(transfer_id) + ".bin.part");
  // Truncating clears whatever an interrupted earlier attempt for the same id left behind.
  proto::UniqueFd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return tl::unexpected(std::string(std::strerror(errno)));
  int error = proto::descriptor_write_all(out.get(), content);
  // Closing is checked because some write errors only surface there. release() gives up ownership
  // first, so the descriptor is not closed a second time.
  if (error == 0 && ::close(out.release()) != 0) error = errno;
  if (error != 0) {
    // After a failed write the descriptor is still open and is closed here; after a failed close
    // it has already been released.
    out.reset();
    std::filesystem::remove(partial, ignored);
    return tl::unexpected(std::string(std::strerror(error)));
  }
  std::error_code renamed;
  // Both names lie in the same folder, so the rename stays within one directory. If it fails, the
  // partial file is removed and nothing new appears under the final name.
  std::filesystem::rename(partial, path, renamed);
  if (renamed) {
    std::filesystem::remove(partial, ignored);
    return tl::unexpected(renamed.message());
  }
  return path;
}

// events_ is read through the member runtime_, because the parameter has been moved from by then.
// Members are initialised in declaration order, so runtime_ must stay declared before events_.
ShareModuleRoutingHost::ShareModuleRoutingHost(
    ShareTables tables, std::shared_ptr<runtime::Runtime> runtime,
    std::shared_ptr<ShareAccount> account, std::filesystem::path data_dir, std::string transport,
    std::optional<std::chrono::milliseconds> offer_deadline)
    : tables_(std::move(tables)),
      runtime_(std::move(runtime)),
      account_(std::move(account)),
      events_(runtime_->events),
      data_dir_(std::move(data_dir)),
      transport_(std::move(transport)),
      offer_deadline_(offer_deadline) {}

bool ShareModuleRoutingHost::refused(const proto::Uuid& transfer_id) const {
  std::lock_guard lock(refused_mutex_);
  return refused_.contains(transfer_id);
}

// Returns true only for an id that is neither waiting for an answer nor claimed already. Both
// tests run while the claimed set is locked, so of two simultaneous claims for one id only one can
// insert it.
bool ShareModuleRoutingHost::share_claim_incoming_transfer_id(const proto::Uuid& transfer_id) {
  return tables_.claimed_ids->locked([&](std::set<proto::Uuid>& claimed) {
    if (tables_.pending_offers->contains(transfer_id)) return false;
    return claimed.insert(transfer_id).second;
  });
}

void ShareModuleRoutingHost::share_release_incoming_transfer_id(const proto::Uuid& transfer_id) {
  tables_.claimed_ids->release(transfer_id);
}

void ShareModuleRoutingHost::share_history_record_incoming(const proto::Uuid& transfer_id,
                                                           const TransferOffer& offer) {
  if (share::share_history_record_incoming(*tables_.history_store, transfer_id, offer,
                                           transport_)) {
    return;
  }
  std::lock_guard lock(refused_mutex_);
  // Remembered for the rest of the routing: share_register_pending_offer and
  // share_incoming_file_offer look here before they act on the id.
  refused_.insert(transfer_id);
}

void ShareModuleRoutingHost::share_register_pending_offer(const proto::Uuid& transfer_id,
                                                          const TransferOffer& offer,
                                                          OfferDecisionHandle handle) {
  // Nothing has been shown yet, so the offer is answered at once, through the same call
  // share_reject_offer uses, and leaves no pending entry or event.
  if (refused(transfer_id)) {
    (void)transfer_decision_deliver(handle);
    return;
  }
  // The watch takes its copies of progress and answered before the handle is moved into the
  // pending table. The answered signal is the one share_take_pending_offer cancels when somebody
  // answers.
  PendingOfferWatch watch{handle.progress,  tables_.pending_offers,
                          tables_.failures, tables_.history_store,
                          runtime_,         events_,
                          transfer_id,      handle.answered};
  runtime::runtime_spawn(*runtime_, share_pending_offer_watcher(std::move(watch)));
  // Stored before it is shown, so a client answering the event at once finds it.
  tables_.pending_offers->insert(transfer_id, std::move(handle));
  share_publish_event(events_,
                      proto::share_event::IncomingTransfer{transfer_id, share_client_offer(offer)});
  const auto deadline = share_offer_deadline(*runtime_, offer_deadline_);
  // The timer's callback captures a copy of the tables and the id instead of this host, so it does
  // not depend on the host still existing when it fires. If the offer was answered in the
  // meantime, share_decline_unanswered_offer finds no pending entry and returns.
  ShareTables tables = tables_;
  runtime::runtime_spawn(
      *runtime_, share_offer_deadline_timer(deadline, runtime_->clock,
                                            [tables, transfer_id]() -> asio::awaitable<void> {
                                              share_decline_unanswered_offer(tables, transfer_id);
                                              co_return;
                                            }));
}

void ShareModuleRoutingHost::share_incoming_file_offer(const proto::Uuid& transfer_id,
                                                       const TransferOffer& offer,
                                                       const std::filesystem::path& save_dir,
                                                       IncomingAcceptHandle accepted,
                                                       std::optional<proto::Uuid> continues) {
  if (refused(transfer_id)) {
    // Accepted already by the time the refusal applies: the receive is stopped instead.
    if (accepted.cancel) accepted.cancel->cancel();
    return;
  }
  share_publish_event(
      events_, proto::share_event::TransferAutoAccepted{transfer_id, share_client_offer(offer)});
  // No requested path is passed, so the file is not renamed at the end and stays where it was
  // received.
  share_start_accepted_transfer(
      tables_, runtime_,
      AcceptedTransfer{transfer_id, offer, save_dir, std::nullopt, std::move(accepted.progress),
                       std::move(accepted.cancel), continues});
}

// A text arrives whole, so its history row is written as completed straight away, with equal start
// and end times. The event follows only after the row has been checked against any other transfer
// holding the same id.
void ShareModuleRoutingHost::share_incoming_text(const proto::Uuid& transfer_id,
                                                 const TransferOffer& offer, std::string text) {
  HistoryRow row;
  row.id = proto::uuid_to_string(transfer_id);
  row.direction = "incoming";
  row.peer_device_id = proto::uuid_to_string(offer.sender_device_id);
  row.peer_name = offer.sender_name;
  row.file_name = offer.file_name;
  row.file_size = offer.file_size;
  row.status = "completed";
  row.bytes_transferred = offer.file_size;
  row.started_at = share_unix_seconds();
  row.completed_at = row.started_at;
  // Copied, because the text itself is moved into the event at the end.
  row.text_content = text;
  row.transport = transport_;
  // The insert and the trimming of old texts run in one visit to the store. A failed trim is only
  // logged and does not affect the insert's result.
  auto held = tables_.history_store->with([&](HistoryStore& history) {
    auto inserted = history_insert_incoming(history, row);
    if (auto trimmed = history_trim_incoming_texts(history); !trimmed) {
      log::warn(kShareModuleLogTarget, "failed to drop the oldest received texts",
                {{"error", trimmed.error().display()}});
    }
    return inserted;
  });
  // The insert hands back a row that holds the id. If that row is outgoing or belongs to another
  // peer, the text is dropped without an event; a row from the same sender passes. When no row
  // comes back, for instance because the store failed, the text is still announced.
  if (held && *held &&
      ((*held)->direction != "incoming" || (*held)->peer_device_id != row.peer_device_id)) {
    log::warn(kShareModuleLogTarget, "refusing an incoming offer whose id another transfer holds",
              {{"transfer_id", row.id},
               {"held_by", (*held)->direction},
               {"peer_device_id", row.peer_device_id}});
    return;
  }
  share_publish_event(events_,
                      proto::share_event::IncomingText{offer.sender_name, std::move(text)});
}

void ShareModuleRoutingHost::share_incoming_paste(const proto::Uuid& transfer_id,
                                                  const TransferOffer& offer,
                                                  const PasteManifest& manifest,
                                                  std::vector<std::uint8_t> content) {
  // The receiver is fetched once and used to the end, so the check below and the delivery concern
  // the same one.
  auto receiver = tables_.paste_receiver ? tables_.paste_receiver->get() : nullptr;
  if (!receiver) {
    log::warn(kShareModuleLogTarget,
              "paste received but no PasteReceiver is installed; discarding without recording "
              "history",
              {{"transfer_id", proto::uuid_to_string(transfer_id)},
               {"peer_device_id", proto::uuid_to_string(offer.sender_device_id)},
               {"content_type", manifest.content_type}});
    return;
  }
  ReceivedPaste paste;
  paste.transfer_id = transfer_id;
  paste.sender_device_id = offer.sender_device_id;
  paste.sender_name = offer.sender_name;
  paste.content_type = manifest.content_type;
  paste.mime = manifest.mime;
  paste.received_at = share_unix_seconds();
  // The id is the hash of the content, so the same content sent twice gets the same paste id
  // although the transfer ids differ.
  paste.id = proto::blake3_hex(proto::blake3_hash(content));
  if (manifest.content_type == "image") {
    auto stored = share_store_paste_image(data_dir_, transfer_id, content);
    if (stored) {
      paste.image_path = proto::utf8_lossy(stored->native());
    } else {
      // The paste is still delivered and announced, only without an image path.
      log::warn(kShareModuleLogTarget, "failed to store received paste image",
                {{"error", stored.error()}});
    }
  } else {
    // Any content type other than "image" is treated as text, with invalid UTF-8 replaced instead
    // of the paste being refused.
    paste.text = proto::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
  }
  // The event's fields are copied now because the paste is moved into the receiver below. The
  // receiver gets it before HistoryChanged is sent, so clients reloading on that event come after
  // the handover.
  proto::paste_event::IncomingPaste shown{paste.sender_name, paste.content_type, paste.mime,
                                          paste.text, std::nullopt};
  if (paste.image_path) shown.image_path = std::filesystem::path(*paste.image_path);
  receiver->receive(std::move(paste));
  (void)events_.send(proto::paste_event_to_module_event(std::move(shown)));
  (void)events_.send(proto::paste_event_to_module_event(proto::paste_event::HistoryChanged{}));
}

asio::awaitable<void> ShareModuleRoutingHost::share_record_transfer_failure(
    const proto::Uuid& transfer_id, TransferOffer offer, ShareError error) {
  // Into a local first: g++ 12 destroys an aggregate built in a coroutine call's argument
  // list twice, the second time after the callee took it over.
  IncomingFailureTarget target{tables_, events_, runtime_, transport_};
  co_await share::share_record_transfer_failure(std::move(target), transfer_id, std::move(offer),
                                                std::move(error));
}

bool ShareModuleRoutingHost::share_slatebox_enabled() {
  return share::share_slatebox_enabled(*runtime_);
}

bool ShareModuleRoutingHost::paste_receiver_installed() {
  // Two things can be missing: the holder itself, or a receiver inside it.
  return tables_.paste_receiver && tables_.paste_receiver->get() != nullptr;
}

std::filesystem::path ShareModuleRoutingHost::data_dir() {
  return data_dir_;
}

// The lookup runs inside the identity store's callback, so the store reference is used only while
// access to it is granted.
PairedDeviceFacts ShareModuleRoutingHost::paired_devices(const PeerKey& proven_key,
                                                         const proto::Uuid& claimed_device_id) {
  return runtime_->with_identity_store([&](identity::IdentityStore& store) {
    return routing_paired_devices(store, proven_key, claimed_device_id);
  });
}

asio::awaitable<std::optional<proto::Uuid>> ShareModuleRoutingHost::resolve_peer_trust(
    const PeerKey& proven_key) {
  co_return co_await share::resolve_peer_trust(runtime_, *account_, proven_key);
}

asio::awaitable<std::optional<proto::Uuid>> ShareModuleRoutingHost::signed_in_user() {
  auto session = co_await runtime_->session.lock();
  // Nobody signed in gives an empty result. The user id is copied out while the session lock is
  // still held.
  if (!session->has_value()) co_return std::nullopt;
  co_return (*session)->user_id;
}

asio::awaitable<std::optional<std::string>> ShareModuleRoutingHost::own_devices_setting() {
  // The store's mutex inside the session lock, the order the session refresh takes them in.
  auto session = co_await runtime_->session.lock();
  co_return share_read_setting(*runtime_, "auto_accept_own_devices");
}

asio::awaitable<std::optional<bool>> ShareModuleRoutingHost::contact_auto_trust(
    const proto::Uuid& owner) {
  auto contacts = co_await runtime_->contacts_cache.read();
  const auto found = contacts->find(owner);
  // An empty result means the owner is not in the cache, which is different from a cached false.
  if (found == contacts->end()) co_return std::nullopt;
  co_return found->second;
}

std::optional<std::string> ShareModuleRoutingHost::auto_accept_save_dir_setting() {
  return share_read_setting(*runtime_, "auto_accept_save_dir");
}

asio::awaitable<std::filesystem::path> ShareModuleRoutingHost::current_save_dir() {
  auto current = co_await runtime_->save_dir.read();
  // Copied while the read guard is held, so a later change of the folder does not affect the path
  // returned.
  co_return std::filesystem::path(*current);
}

boost::asio::thread_pool& ShareModuleRoutingHost::blocking_pool() {
  return *runtime_->blocking_pool;
}

}  // namespace orb::share
