/*
 * Handles the answer to an incoming offer, whether it comes from the user or from the deadline,
 * and starts the transfer once accepted. Accept, reject and deadline all go through
 * share_take_pending_offer, which removes the entry, so only one of them gets to act on it.
 * Accepting checks the save path first, then takes the offer, replies, and delivers the decision
 * in a spawned task. Starting a transfer registers it and spawns the tasks that retire it and
 * handle its end, where a received file may be renamed to the path the user asked for.
 */
#include "orb/share/module/offer_answers.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "orb/log/log.h"
#include "orb/proto/share_messages.h"
#include "orb/rt/blocking.h"
#include "orb/runtime/runtime.h"
#include "orb/share/core/share_failure.h"
#include "orb/share/module/peer_trust.h"
#include "orb/share/module/share_settings.h"
#include "orb/share/module/transfer_outcome.h"
#include "orb/share/module/transfer_retirement.h"
#include "orb/share/receive/transfer_decision.h"
#include "orb/share/store/history_writers.h"
#include "orb/share/transfer/received_path.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

proto::IpcResponse transfer_started(const proto::Uuid& id) {
  return proto::share_response_to_module_response(proto::share_response::TransferStarted{id});
}

proto::IpcResponse no_pending_transfer(const proto::Uuid& id) {
  return proto::ipc_error_response("no pending transfer with id " + proto::uuid_to_string(id));
}

// An accept whose decision could not be given.
asio::awaitable<void> record_accept_failure(ShareTables tables,
                                            std::shared_ptr<runtime::Runtime> runtime,
                                            proto::Uuid transfer_id, ShareError error) {
  log_share_error(error, transfer_id, "failed to accept transfer");
  // The order matters: the record goes into the failure store first, since
  // share_failure_or_generic and the history update at the end both work from that store. Clients
  // get the event with the record and diagnosis read back from there.
  share_history_set_status(*tables.history_store, transfer_id, "failed", std::nullopt);
  TransferFailureContext context;
  context.direction = proto::FailureDirection::Receive;
  co_await failure_store_record(*tables.failures, transfer_id,
                                failure_record_from_share_error(error, context), std::nullopt);
  auto pair = share_failure_or_generic(*tables.failures, transfer_id);
  ShareEventPublisher events = runtime->events;
  share_publish_event(events, proto::share_event::TransferFailed{
                                  transfer_id, std::move(pair.record), std::move(pair.diagnosis)});
  share_history_set_failure(runtime, *tables.history_store, *tables.failures, transfer_id);
}

// Runs detached from the request that spawned it, so it takes its arguments by value; references
// to the caller's variables could dangle after the first suspension.
asio::awaitable<void> share_accept_offer_task(ShareTables tables,
                                              std::shared_ptr<runtime::Runtime> runtime,
                                              std::shared_ptr<ShareAccount> account,
                                              OfferDecisionHandle entry, AcceptTarget target,
                                              proto::Uuid transfer_id) {
  auto accepted = transfer_decision_send(entry, target.save_dir);
  if (!accepted) {
    co_await record_accept_failure(tables, runtime, transfer_id, std::move(accepted.error()));
    co_return;
  }
  // Copied out now, because entry.offer is moved into the transfer below while the contact
  // suggestion still needs the sender.
  std::string sender_name = entry.offer.sender_name;
  const proto::Uuid sender_device_id = entry.offer.sender_device_id;
  share_start_accepted_transfer(
      tables, runtime,
      AcceptedTransfer{transfer_id, std::move(entry.offer), std::move(target.save_dir),
                       std::move(target.requested_path), std::move(accepted->progress),
                       std::move(accepted->cancel), std::nullopt});
  co_await share_suggest_contact(runtime, *account, sender_device_id, std::move(sender_name));
}

// Accepts plain digits with one optional leading plus: "+42" gives 42, while "-5", " 5", an empty
// text and "0" all return false. For "0" the value is still written.
bool positive_decimal(std::string_view text, std::uint64_t& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t parsed = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 parsed so far, a next digit
    // of 5 still fits in 64 bits, while 6 is refused.
    if (parsed > (UINT64_MAX - digit) / 10) return false;
    parsed = parsed * 10 + digit;
  }
  value = parsed;
  return parsed > 0;
}

}  // namespace

// Removes the offer from the pending table and signals its watcher that it has been answered. An
// empty result means there was nothing left to answer.
std::optional<OfferDecisionHandle> share_take_pending_offer(const ShareTables& tables,
                                                            const proto::Uuid& transfer_id) {
  auto entry = tables.pending_offers->take(transfer_id);
  if (entry) entry->answered.cancel();
  return entry;
}

// With /dl configured, "a.txt" gives folder /dl and path /dl/a.txt, "sub/c.txt" gives /dl/sub, and
// "/x/b.txt" gives /x. No path at all means the configured folder and no later rename.
AcceptTarget share_accept_target(const std::optional<fs::path>& save_path,
                                 const fs::path& configured_save_dir) {
  if (!save_path) return AcceptTarget{configured_save_dir, std::nullopt};
  const fs::path requested =
      save_path->is_absolute() ? *save_path : configured_save_dir / *save_path;
  // Lexically, without looking at the disk: a bare name's parent is the configured
  // folder (joined above), a root or an empty text has no folder of its own.
  const fs::path parent = requested.parent_path();
  // A path ending in a separator, such as "sub/", has no file name, so the configured folder is
  // used for receiving while the requested path is kept.
  const bool names_folder = !save_path->empty() && save_path->has_relative_path() &&
                            !parent.empty() && requested.has_filename();
  return AcceptTarget{names_folder ? parent : configured_save_dir, requested};
}

// Adds the disk checks to share_accept_target. Missing folders are reported, not created.
tl::expected<AcceptTarget, std::string> share_accept_target_checked(
    const std::optional<fs::path>& save_path, const fs::path& configured_save_dir) {
  AcceptTarget target = share_accept_target(save_path, configured_save_dir);
  if (!target.requested_path) return target;
  std::error_code error;
  // Links are followed: the path is the user's own choice.
  if (fs::is_directory(*target.requested_path, error)) {
    // The user named an existing folder: files go into it under their offered names, and without a
    // requested path no rename follows.
    return AcceptTarget{*target.requested_path, std::nullopt};
  }
  const fs::path& folder = target.save_dir;
  // The status is read once and both tests below use it. A folder whose status cannot be read is
  // also reported as not existing.
  const fs::file_status status = fs::status(folder, error);
  if (!fs::exists(status)) {
    return tl::unexpected(fmt::format("cannot save to {}: the folder {} does not exist",
                                      target.requested_path->string(), folder.string()));
  }
  if (!fs::is_directory(status)) {
    return tl::unexpected(fmt::format("cannot save to {}: {} is not a folder",
                                      target.requested_path->string(), folder.string()));
  }
  return target;
}

std::vector<fs::path> share_expected_paths(const TransferOffer& offer, const fs::path& save_dir) {
  std::vector<fs::path> paths;
  // An empty manifest counts like none: the offer's own file name is then the single expected
  // path.
  if (offer.manifest && !offer.manifest->empty()) {
    paths.reserve(offer.manifest->size());
    for (const auto& [name, size] : *offer.manifest)
      paths.push_back(join_received_path(save_dir, name));
  } else {
    paths.push_back(join_received_path(save_dir, offer.file_name));
  }
  return paths;
}

fs::path share_received_location(const TransferOffer& offer, const fs::path& save_dir) {
  // Zero or one manifest entry counts as a single file. Two or more are located by their common
  // folder, or by the save folder itself if the offer has none.
  if (!offer.manifest || offer.manifest->size() < 2)
    return join_received_path(save_dir, offer.file_name);
  const auto folder = share_offer_folder(offer);
  return folder ? join_received_path(save_dir, *folder) : save_dir;
}

// Shared by offers the user accepts and those accepted automatically. The progress handle is
// copied for each user, since the registration and both spawned tasks need it.
void share_start_accepted_transfer(const ShareTables& tables,
                                   const std::shared_ptr<runtime::Runtime>& runtime,
                                   AcceptedTransfer accepted) {
  const proto::Uuid id = accepted.transfer_id;
  const proto::Uuid sender = accepted.offer.sender_device_id;
  // Recorded and registered before the tasks are spawned, so neither can run for an id the tables
  // do not know yet.
  tables.recent_paths->push(id, share_expected_paths(accepted.offer, accepted.save_dir));
  share_register_transfer(
      tables, id,
      RunningTransfer{accepted.progress, true, sender, {}, std::nullopt, accepted.cancel,
                      accepted.continues});

  runtime::runtime_spawn(*runtime,
                         share_retire_transfer(accepted.progress, tables, id, runtime->clock));

  TransferEndInputs end{
      .progress = accepted.progress,
      .events = runtime->events,
      .failures = tables.failures,
      .transfer_id = id,
      .history_store = tables.history_store,
      .runtime = runtime,
      .local_path = share_received_location(accepted.offer, accepted.save_dir),
      .incoming = true,
      .peer_device_id = sender,
      .direction = proto::FailureDirection::Receive,
      .settle = {},
      .sent_path = std::nullopt,
      .running = tables.running};
  // Only a path the user chose needs a final move; otherwise settle stays empty. The lambda keeps
  // a shared pointer to the pool because the coroutine it starts takes the pool by reference.
  if (accepted.requested_path) {
    auto pool = runtime->blocking_pool;
    end.settle = [pool, requested = *accepted.requested_path](const fs::path& received) {
      return share_finalize_received_file(received, requested, *pool);
    };
  }
  runtime::runtime_spawn(*runtime, share_transfer_end(std::move(end)));
}

asio::awaitable<proto::IpcResponse> share_accept_offer(const ShareTables& tables,
                                                       std::shared_ptr<runtime::Runtime> runtime,
                                                       std::shared_ptr<ShareAccount> account,
                                                       proto::Uuid transfer_id,
                                                       std::optional<fs::path> save_path) {
  if (!tables.pending_offers->contains(transfer_id)) {
    // An offer already declined gets its own message, so a late accept can be told apart from an
    // unknown id.
    if (tables.declined_ids->contains(transfer_id)) {
      co_return proto::ipc_error_response(
          "transfer " + proto::uuid_to_string(transfer_id) +
          " was already declined (the offer expired or was rejected)");
    }
    co_return no_pending_transfer(transfer_id);
  }
  fs::path configured;
  {
    auto guard = co_await runtime->save_dir.read();
    configured = *guard;
  }
  // Checked before the offer is taken: a refused path leaves it pending for another answer.
  auto check = [save_path, configured] {
    return share_accept_target_checked(save_path, configured);
  };
  // Two results are nested here: the outer one says whether the job ran, the inner one whether the
  // path is usable.
  auto checked = co_await rt::run_blocking(*runtime->blocking_pool, std::move(check));
  if (!checked) co_return proto::ipc_error_response("the save folder could not be checked");
  if (!*checked) co_return proto::ipc_error_response(checked->error());
  // Looked up again because the offer may have been answered or have expired during the waits
  // above.
  auto entry = share_take_pending_offer(tables, transfer_id);
  if (!entry) co_return no_pending_transfer(transfer_id);
  // The reply does not wait for the decision to be delivered. If delivery fails, clients learn of
  // it through the TransferFailed event.
  runtime::runtime_spawn(
      *runtime, share_accept_offer_task(tables, runtime, std::move(account), std::move(*entry),
                                        std::move(**checked), transfer_id));
  co_return transfer_started(transfer_id);
}

proto::IpcResponse share_reject_offer(const ShareTables& tables, const proto::Uuid& transfer_id) {
  auto entry = share_take_pending_offer(tables, transfer_id);
  if (!entry) {
    // Rejecting an offer that was already declined gives the same reply as the first time, so a
    // repeated request is no error.
    if (tables.declined_ids->contains(transfer_id)) return transfer_started(transfer_id);
    return no_pending_transfer(transfer_id);
  }
  // Noted as declined and marked in history before the decision is delivered, so a failed delivery
  // is only logged and the offer still counts as rejected.
  tables.declined_ids->add(transfer_id);
  const std::string id = proto::uuid_to_string(transfer_id);
  const auto now = share_unix_seconds();
  tables.history_store->with([&](HistoryStore& history) {
    (void)history_set_status(history, id, "rejected", now, std::nullopt);
  });
  // Handing the decision over never waits, so it needs no task of its own.
  if (auto delivered = transfer_decision_deliver(*entry); !delivered) {
    log_share_error(delivered.error(), transfer_id, "failed to reject transfer");
  }
  return transfer_started(transfer_id);
}

void share_decline_unanswered_offer(const ShareTables& tables, const proto::Uuid& transfer_id) {
  // Keeps the log quiet for offers that were answered in time. An answer arriving just after this
  // check leaves share_reject_offer without an entry, and its reply is discarded.
  if (!tables.pending_offers->contains(transfer_id)) return;
  log::info(kShareModuleLogTarget, "incoming offer unanswered, declining it",
            {{"transfer_id", proto::uuid_to_string(transfer_id)}});
  (void)share_reject_offer(tables, transfer_id);
}

// Reads a deadline in milliseconds: "1500" gives 1500 ms. Text that is missing, malformed, zero or
// too large gives no override.
std::optional<std::chrono::milliseconds> share_offer_deadline_override(
    std::optional<std::string_view> variable) {
  std::uint64_t ms = 0;
  if (!variable || !positive_decimal(*variable, ms)) return std::nullopt;
  // Checked before the cast, since a larger number would not fit the signed count of a duration.
  if (ms > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()))
    return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

std::chrono::milliseconds share_offer_deadline(runtime::Runtime& runtime,
                                               std::optional<std::chrono::milliseconds> shortened) {
  if (shortened) return *shortened;
  const std::uint64_t seconds = share_offer_deadline_secs(runtime);
  // Seconds past what a duration holds are as good as never.
  constexpr std::uint64_t kLongest =
      static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()) / 1000;
  // The return type turns seconds into milliseconds, multiplying by 1000: 90 becomes 90000.
  // Capping at a thousandth of the maximum keeps that from overflowing.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongest)));
}

// Returns the path where the file really is: the requested one after a successful move, otherwise
// the one it was received at. A failed move is thus not a failed transfer.
asio::awaitable<fs::path> share_finalize_received_file(fs::path received, fs::path requested,
                                                       asio::thread_pool& blocking) {
  // Compared element by element, so doubled separators do not count.
  // Each result is a fresh copy: g++ 12 frees a coroutine's by-value parameter twice when
  // co_return moves it out.
  if (received == requested) co_return fs::path(received);
  auto move_job = [received, requested]() -> bool {
    // A file no longer there ends the job without the warning below. The link itself is examined,
    // not its target, so a dangling link still counts as present.
    std::error_code missing;
    (void)fs::symlink_status(received, missing);
    if (missing) return false;
    // On POSIX this replaces an existing file at the requested path, and it cannot cross file
    // systems. Receiving into the requested path's own folder, as share_accept_target arranges
    // where it can, avoids such a crossing.
    if (std::rename(received.c_str(), requested.c_str()) != 0) {
      const std::error_code failure(errno, std::generic_category());
      log::warn(kShareModuleLogTarget, "failed to rename received file",
                {{"error", failure.message()}});
      return false;
    }
    return true;
  };
  auto moved = co_await rt::run_blocking(blocking, std::move(move_job));
  // A job that could not be run counts the same as a move that failed.
  const bool placed = moved && *moved;
  if (placed) co_return fs::path(requested);
  co_return fs::path(received);
}

}  // namespace orb::share
