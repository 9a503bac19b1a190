// The latest failure of each transfer with its diagnosis, kept from the moment a
// transfer task records it until the share module has written it into the
// history row and reported it. One store serves the whole service: every transfer
// task and the share module share it. Diagnoses read the runtime's facts through
// the context source the share module installs at start; before that (and in
// tests) they use the empty context. Nothing here fails.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "orb/proto/diagnosis.h"
#include "orb/proto/failure_record.h"
#include "orb/proto/uuid.h"

namespace orb::share {

class DiagnosisContextSource {
 public:
  virtual ~DiagnosisContextSource() = default;
  // The runtime facts for a failure with this peer (none when the caller has no peer).
  virtual boost::asio::awaitable<proto::DiagnosisContext> context_for(
      std::optional<proto::Uuid> peer_device_id) = 0;
};

struct StoredFailure {
  proto::FailureRecord record;
  proto::Diagnosis diagnosis;
  bool operator==(const StoredFailure&) const = default;
};

class FailureStore {
 public:
  FailureStore() = default;
  FailureStore(const FailureStore&) = delete;
  FailureStore& operator=(const FailureStore&) = delete;

 private:
  friend void failure_store_set_context_source(FailureStore& store,
                                               std::shared_ptr<DiagnosisContextSource> source);
  friend boost::asio::awaitable<proto::Diagnosis> failure_store_diagnose(
      FailureStore& store, const proto::FailureRecord& record,
      std::optional<proto::Uuid> peer_device_id);
  friend boost::asio::awaitable<void> failure_store_record(
      FailureStore& store, proto::Uuid transfer_id, proto::FailureRecord record,
      std::optional<proto::Uuid> peer_device_id);
  friend std::optional<StoredFailure> failure_store_get(const FailureStore& store,
                                                        const proto::Uuid& transfer_id);
  friend std::optional<StoredFailure> failure_store_take(FailureStore& store,
                                                         const proto::Uuid& transfer_id);
  friend bool failure_store_insert_unless_present(FailureStore& store,
                                                  const proto::Uuid& transfer_id,
                                                  StoredFailure failure);

  // Neither lock is held across a wait, and never both at once.
  mutable std::mutex failures_mutex_;
  std::map<proto::Uuid, StoredFailure> failures_;
  std::mutex source_mutex_;
  std::shared_ptr<DiagnosisContextSource> source_;
};

// Replaces the installed source (the previous one is released).
void failure_store_set_context_source(FailureStore& store,
                                      std::shared_ptr<DiagnosisContextSource> source);

// The record's diagnosis in the context the installed source gives for the peer,
// or in the empty context when no source is installed.
boost::asio::awaitable<proto::Diagnosis> failure_store_diagnose(
    FailureStore& store, const proto::FailureRecord& record,
    std::optional<proto::Uuid> peer_device_id);

// Diagnoses the record and keeps both under the transfer id, replacing the
// transfer's earlier entry; of concurrent records for one transfer the last insert
// wins.
boost::asio::awaitable<void> failure_store_record(FailureStore& store, proto::Uuid transfer_id,
                                                  proto::FailureRecord record,
                                                  std::optional<proto::Uuid> peer_device_id);

// A copy of the transfer's entry, left in place.
std::optional<StoredFailure> failure_store_get(const FailureStore& store,
                                               const proto::Uuid& transfer_id);
// The transfer's entry, removed.
std::optional<StoredFailure> failure_store_take(FailureStore& store,
                                                const proto::Uuid& transfer_id);
// Keeps the pair only when the transfer has none; false when an entry was there.
bool failure_store_insert_unless_present(FailureStore& store, const proto::Uuid& transfer_id,
                                         StoredFailure failure);

// Stores the record made by `build` unless the transfer has a pair already, checking
// again after the diagnosis (which may wait), so a pair stored meanwhile wins: the first
// failure stored for a transfer (a user's cancel, say) is the one that stays.
boost::asio::awaitable<void> failure_store_insert_if_absent(
    FailureStore& failures, proto::Uuid transfer_id,
    const std::function<proto::FailureRecord()>& build,
    std::optional<proto::Uuid> peer_device_id = std::nullopt);

}  // namespace orb::share
