#include "orb/share/module/transfer_outcome.h"

#include <set>
#include <utility>

#include "orb/proto/diagnosis.h"
#include "orb/proto/utf8.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/runtime/runtime.h"
#include "orb/share/store/history_writers.h"
#include "orb/share/core/share_failure.h"

namespace orb::share {
namespace {

using Kind = proto::TransferState::Kind;

// The phase a record made at the end names: the last phase-setting state seen.
void track_phase(std::optional<proto::FailurePhase>& phase, const proto::TransferState& state) {
  switch (state.kind) {
    case Kind::WaitingForAccept:
      phase = proto::FailurePhase::AwaitingAccept;
      break;
    case Kind::KeyExchanging:
      phase = proto::FailurePhase::Handshake;
      break;
    case Kind::Transferring:
    case Kind::Paused:
    case Kind::Verifying:
      phase = proto::FailurePhase::Transferring;
      break;
    default:
      break;
  }
}

void publish_failed(ShareEventPublisher& events, const FailureStore& failures,
                    const proto::Uuid& transfer_id) {
  auto pair = share_failure_or_generic(failures, transfer_id);
  share_publish_event(events, proto::share_event::TransferFailed{
                                  transfer_id, std::move(pair.record), std::move(pair.diagnosis)});
}

// The first value to handle: an unseen publish is taken (and so marked seen), else the
// current value as it stands.
boost::asio::awaitable<tl::expected<TransferProgress, rt::WatchClosed>> first_value(
    ProgressReceiver& progress) {
  if (progress.has_changed()) co_return co_await progress.changed();
  co_return progress.value();
}

// A receive the sender restarted and sent again continues the transfer the user
// accepted, under a new id: the earlier rows end as it ends. Runs once the row of `id`
// is final. Its ending goes to each earlier transfer it continues, back along the chain
// the running table still holds; and a later transfer that continues `id` and ended
// first gives its ending to this row, whose own end (a stale receive ended by the
// takeover) came late. Each copy is one statement, so whichever recorder writes last
// leaves the rows alike. An entry names what it continues by the sender's transfer id,
// which its progress carries; the rows are under the receiver's ids, the table's keys.
void end_continued_rows(SharedHistoryStore& history, const TransferTable<RunningTransfer>& running,
                        const proto::Uuid& id) {
  const auto entries = running.entries();
  const auto entry_of = [&](const proto::Uuid& key) -> const RunningTransfer* {
    for (const auto& [its, transfer] : entries) {
      if (its == key) return &transfer;
    }
    return nullptr;
  };
  const auto continued_by = [&](const proto::Uuid& key) -> std::optional<proto::Uuid> {
    const RunningTransfer* transfer = entry_of(key);
    if (transfer == nullptr || !transfer->continues) return std::nullopt;
    for (const auto& [its, earlier] : entries) {
      if (its != key && earlier.incoming &&
          earlier.progress.value().transfer_id == *transfer->continues) {
        return its;
      }
    }
    return std::nullopt;
  };
  std::set<proto::Uuid> seen{id};
  for (auto earlier = continued_by(id); earlier && seen.insert(*earlier).second;
       earlier = continued_by(*earlier)) {
    share_history_copy_ending(history, id, *earlier);
  }
  const RunningTransfer* own = entry_of(id);
  if (own == nullptr) return;
  const proto::Uuid sent_as = own->progress.value().transfer_id;
  for (const auto& [later, transfer] : entries) {
    if (later != id && transfer.continues == sent_as) share_history_copy_ending(history, later, id);
  }
}

}  // namespace

void share_publish_event(ShareEventPublisher& events, const proto::ShareEvent& event) {
  (void)events.send(proto::share_event_to_module_event(event));
}

namespace {

// A task that lingers after its last value (a connection that drains) holds a completed
// event this long at most; its figures then follow the event.
constexpr auto kFiguresWait = std::chrono::seconds(5);

boost::asio::awaitable<bool> figures_recorded(
    std::function<boost::asio::awaitable<void>()> record) {
  co_await record();
  co_return true;
}

boost::asio::awaitable<void> record_figures_before_event(const TransferEndInputs& in) {
  if (!in.runtime || !in.runtime->clock) {
    co_await in.record_figures();
    co_return;
  }
  rt::Clock& clock = *in.runtime->clock;
  const auto recorded = co_await rt::run_until(clock, rt::deadline_after(clock, kFiguresWait),
                                               figures_recorded(in.record_figures));
  if (!recorded) runtime::runtime_spawn(*in.runtime, in.record_figures());
}

}  // namespace

boost::asio::awaitable<void> share_transfer_end(TransferEndInputs in) {
  std::optional<proto::FailurePhase> phase;
  auto read = co_await first_value(in.progress);
  TransferProgress last = read ? std::move(*read) : in.progress.value();
  bool closed = !read;

  for (;;) {
    if (!closed) {
      share_publish_event(
          in.events, proto::share_event::TransferProgressed{
                         in.transfer_id, share_client_progress(last, in.transfer_id, in.incoming,
                                                               in.peer_device_id, 0, 0)});
      track_phase(phase, last.state);
      if (transfer_state_is_terminal(last.state)) break;
      auto next = co_await in.progress.changed();
      if (next) {
        last = std::move(*next);
        continue;
      }
    }
    closed = true;
    break;
  }

  TransferFailureContext context;
  context.direction = in.direction;
  context.bytes_at_failure = last.bytes_transferred;
  context.phase = phase;
  FailureStore& failures = *in.failures;
  const proto::Uuid& id = in.transfer_id;

  if (!closed && last.state.kind == Kind::Completed) {
    if (in.record_figures) co_await record_figures_before_event(in);
    if (last.saved_path) in.local_path = last.saved_path;
    if (in.local_path && in.settle) {
      // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
      const std::filesystem::path received = *in.local_path;
      auto settled = co_await in.settle(received);
      in.local_path = std::move(settled);
    }
    // The row is final before the event goes out, so a client that reads the history on
    // transfer_complete finds the completed row with its save path.
    if (in.history_store) {
      std::optional<std::string> save_path;
      if (in.local_path) save_path = proto::utf8_lossy(in.local_path->native());
      share_history_set_status(*in.history_store, id, "completed", save_path);
      share_history_set_bytes(*in.history_store, id, last.bytes_transferred);
      // An attempt under this id that failed before (a restart marks it failed) names
      // its failure no more.
      share_history_clear_failure(*in.history_store, id);
      if (in.running) end_continued_rows(*in.history_store, *in.running, id);
    }
    share_publish_event(
        in.events, proto::share_event::TransferComplete{
                       id, in.local_path.value_or(in.sent_path.value_or(std::filesystem::path()))});
    co_return;
  }

  std::string_view status = "failed";
  if (closed) {
    co_await failure_store_insert_if_absent(failures, id, [&] {
      return failure_record_now(proto::ErrorCode::Unknown,
                                {"transfer task ended without a terminal state"}, context,
                                std::nullopt);
    });
    const auto pair = share_failure_or_generic(failures, id);
    if (pair.record.code == proto::ErrorCode::TransferCancelled) status = "cancelled";
    share_publish_event(in.events,
                        proto::share_event::TransferFailed{id, pair.record, pair.diagnosis});
  } else if (last.state.kind == Kind::Failed) {
    co_await failure_store_insert_if_absent(failures, id, [&] {
      return failure_record_now(proto::ErrorCode::Unknown, {last.state.failed_message}, context,
                                std::nullopt);
    });
    publish_failed(in.events, failures, id);
  } else if (last.state.kind == Kind::Rejected) {
    co_await failure_store_insert_if_absent(failures, id, [&] {
      return failure_record_from_share_error(ShareError::rejected(), context);
    });
    share_publish_event(in.events, proto::share_event::TransferRejected{id});
    status = "rejected";
  } else {
    co_await failure_store_insert_if_absent(failures, id, [&] {
      return failure_record_from_share_error(ShareError::cancelled(), context);
    });
    publish_failed(in.events, failures, id);
    status = "cancelled";
  }
  if (in.history_store) {
    share_history_set_status(*in.history_store, id, status, std::nullopt);
    share_history_set_failure(in.runtime, *in.history_store, failures, id);
    if (in.running) end_continued_rows(*in.history_store, *in.running, id);
  }
  if (in.record_figures) co_await in.record_figures();
}

boost::asio::awaitable<void> share_pending_offer_watcher(PendingOfferWatch watch) {
  for (;;) {
    // The answer is listed first: once the offer left the table, a value that came with
    // it is no longer this watcher's.
    auto woken = co_await rt::select_biased(watch.answered.cancelled(), watch.progress.changed());
    if (woken.index() == 0) co_return;
    auto next = std::move(std::get<1>(woken));
    if (!next) co_return;
    if (next->state.kind != Kind::Cancelled) continue;

    // Whoever takes the offer out of the table answers it; an offer that was accepted,
    // rejected or declined first has a recorder of its own.
    auto taken = watch.pending_offers->take(watch.transfer_id);
    if (!taken) co_return;
    taken->answered.cancel();

    TransferFailureContext context;
    context.direction = proto::FailureDirection::Receive;
    context.phase = proto::FailurePhase::AwaitingAccept;
    context.bytes_at_failure = next->bytes_transferred;
    co_await failure_store_record(*watch.failures, watch.transfer_id,
                                  failure_record_from_share_error(ShareError::cancelled(), context),
                                  std::nullopt);
    publish_failed(watch.events, *watch.failures, watch.transfer_id);
    if (!watch.history_store) co_return;
    const std::string id = proto::uuid_to_string(watch.transfer_id);
    const auto now = share_unix_seconds();
    watch.history_store->with([&](HistoryStore& history) {
      (void)history_set_status(history, id, "cancelled", now, std::nullopt);
    });
    share_history_set_failure(watch.runtime, *watch.history_store, *watch.failures,
                              watch.transfer_id);
    co_return;
  }
}

boost::asio::awaitable<void> share_offer_deadline_timer(
    rt::Clock::duration deadline, std::shared_ptr<rt::Clock> clock,
    std::function<boost::asio::awaitable<void>()> decline) {
  co_await clock->sleep_for(deadline);
  co_await decline();
}

boost::asio::awaitable<void> share_record_transfer_failure(IncomingFailureTarget target,
                                                           proto::Uuid transfer_id,
                                                           TransferOffer offer, ShareError error) {
  const ShareTables& tables = target.tables;
  const std::string id = proto::uuid_to_string(transfer_id);
  HistoryRow row;
  row.id = id;
  row.direction = "incoming";
  row.peer_device_id = proto::uuid_to_string(offer.sender_device_id);
  row.peer_name = offer.sender_name;
  if (offer.manifest && offer.manifest->size() >= 2) {
    row.file_name = std::to_string(offer.manifest->size()) + " files";
    for (const auto& [name, size] : *offer.manifest) {
      row.file_size = size > UINT64_MAX - row.file_size ? UINT64_MAX : row.file_size + size;
    }
  } else {
    row.file_name = offer.file_name;
    row.file_size = offer.file_size;
  }
  row.status = "failed";
  row.started_at = share_unix_seconds();
  row.completed_at = row.started_at;
  row.transport = target.transport;

  // The sender picks the id of an incoming transfer, so its failure never replaces a
  // row that is not this sender's incoming row.
  bool row_is_ours = false;
  if (tables.history_store) {
    row_is_ours = tables.history_store->with([&](HistoryStore& history) {
      auto held = history_insert_incoming(history, row);
      if (!held) return false;
      if (!*held) return true;
      if ((*held)->direction != "incoming" || (*held)->peer_device_id != row.peer_device_id)
        return false;
      (void)history_set_status(history, id, "failed", row.started_at, std::nullopt);
      return true;
    });
  }

  if (!failure_store_get(*tables.failures, transfer_id)) {
    TransferFailureContext context;
    context.direction = proto::FailureDirection::Receive;
    co_await failure_store_record(*tables.failures, transfer_id,
                                  failure_record_from_share_error(error, context), std::nullopt);
  }
  publish_failed(target.events, *tables.failures, transfer_id);
  if (row_is_ours) {
    share_history_set_failure(target.runtime, *tables.history_store, *tables.failures, transfer_id);
  } else {
    (void)failure_store_take(*tables.failures, transfer_id);
  }
}

}  // namespace orb::share
