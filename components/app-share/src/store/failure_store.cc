/*
 * Keeps one failure per transfer id, together with the diagnosis made for it. Recording asks an
 * optional context source for details, diagnoses, then writes to the map. The source and the map
 * have separate mutexes, and neither is held while a coroutine is suspended.
 */
#include "orb/share/store/failure_store.h"

namespace orb::share {

void failure_store_set_context_source(FailureStore& store,
                                      std::shared_ptr<DiagnosisContextSource> source) {
  std::shared_ptr<DiagnosisContextSource> previous;
  {
    std::lock_guard lock(store.source_mutex_);
    previous = std::exchange(store.source_, std::move(source));
  }
  // `previous` is released here, outside the lock.
}

boost::asio::awaitable<proto::Diagnosis> failure_store_diagnose(
    FailureStore& store, const proto::FailureRecord& record,
    std::optional<proto::Uuid> peer_device_id) {
  std::shared_ptr<DiagnosisContextSource> source;
  {
    std::lock_guard lock(store.source_mutex_);
    // The copied pointer keeps the source alive across the co_await, even if another one is
    // installed meanwhile. With no source, the diagnosis uses a default context.
    source = store.source_;
  }
  proto::DiagnosisContext context;
  if (source) context = co_await source->context_for(peer_device_id);
  co_return proto::diagnose_failure(record, context);
}

boost::asio::awaitable<void> failure_store_record(FailureStore& store, proto::Uuid transfer_id,
                                                  proto::FailureRecord record,
                                                  std::optional<proto::Uuid> peer_device_id) {
  // Awaited before locking, because a std::mutex held over a suspension could block other threads
  // and be unlocked on the wrong one. An existing entry for the id is replaced.
  proto::Diagnosis diagnosis = co_await failure_store_diagnose(store, record, peer_device_id);
  std::lock_guard lock(store.failures_mutex_);
  store.failures_.insert_or_assign(transfer_id,
                                   StoredFailure{std::move(record), std::move(diagnosis)});
}

std::optional<StoredFailure> failure_store_get(const FailureStore& store,
                                               const proto::Uuid& transfer_id) {
  std::lock_guard lock(store.failures_mutex_);
  auto found = store.failures_.find(transfer_id);
  if (found == store.failures_.end()) return std::nullopt;
  return found->second;
}

std::optional<StoredFailure> failure_store_take(FailureStore& store,
                                                const proto::Uuid& transfer_id) {
  std::lock_guard lock(store.failures_mutex_);
  auto found = store.failures_.find(transfer_id);
  if (found == store.failures_.end()) return std::nullopt;
  // Moved out first, since erase destroys the stored entry.
  StoredFailure entry = std::move(found->second);
  store.failures_.erase(found);
  return entry;
}

bool failure_store_insert_unless_present(FailureStore& store, const proto::Uuid& transfer_id,
                                         StoredFailure failure) {
  std::lock_guard lock(store.failures_mutex_);
  // try_emplace leaves an existing entry as it is and then reports false.
  return store.failures_.try_emplace(transfer_id, std::move(failure)).second;
}

boost::asio::awaitable<void> failure_store_insert_if_absent(
    FailureStore& failures, proto::Uuid transfer_id,
    const std::function<proto::FailureRecord()>& build,
    std::optional<proto::Uuid> peer_device_id) {
  // This early check only saves building and diagnosing. Another failure may be stored during the
  // co_await, so the insertion below checks again and the earlier entry wins.
  if (failure_store_get(failures, transfer_id)) co_return;
  auto record = build();
  auto diagnosis = co_await failure_store_diagnose(failures, record, peer_device_id);
  failure_store_insert_unless_present(failures, transfer_id,
                                      StoredFailure{std::move(record), std::move(diagnosis)});
}

}  // namespace orb::share
