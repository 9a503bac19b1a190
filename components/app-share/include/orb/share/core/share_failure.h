// From a failed transfer step to what the user is shown: the failure record of
// a ShareError or of a failed connection effort (its code, the chain of cause
// texts, where in the transfer it happened) and the one log line of a failed
// step. None of this can fail; a failure path never needs a fallback of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orb/proto/failure_record.h"
#include "orb/proto/uuid.h"
#include "orb/share/core/share_error.h"
#include "orb/share/core/log_targets.h"

namespace orb::share {

// What a caller knows when a transfer step fails; every member may be unknown.
struct TransferFailureContext {
  std::optional<std::uint64_t> bytes_at_failure;
  std::optional<std::string> transport;
  std::optional<proto::FailureDirection> direction;
  std::optional<proto::FailurePhase> phase;

  bool operator==(const TransferFailureContext&) const = default;
};

// A failed connection effort as the send tasks hold it: the failure code of the
// connection layer's error, that error's chain of texts and the journal of every
// attempt made.
struct ConnectFailure {
  proto::ErrorCode code = proto::ErrorCode::Unknown;
  std::vector<std::string> chain;
  proto::AttemptJournal journal;
};

// The error's display text, then the display text of its cause.
std::vector<std::string> failure_chain_from_error(const ShareError& error);

// A record stamped with the wall clock (`now`, milliseconds since 1970; 0 for a
// clock set before then). The context becomes the record's context with no
// connectivity and no subsystems.
proto::FailureRecord failure_record_now(
    proto::ErrorCode code, std::vector<std::string> chain, const TransferFailureContext& context,
    std::optional<proto::AttemptJournal> journal,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

proto::FailureRecord failure_record_from_share_error(
    const ShareError& error, const TransferFailureContext& context,
    std::optional<proto::AttemptJournal> journal = std::nullopt);

proto::FailureRecord failure_record_from_connect_error(const ConnectFailure& failure,
                                                       const TransferFailureContext& context);

// One event under app_share::failure with the fields message, error and
// transfer_id: DEBUG "{message} (expected termination, not a defect)" when the
// peer went away or the user decided, ERROR "{message}" otherwise.
void log_share_error(const ShareError& error, const proto::Uuid& transfer_id,
                     std::string_view message);

}  // namespace orb::share
