/*
 * Turns a failed transfer into the failure record kept about it, and writes share errors to the
 * log. A share error and a connect failure each supply a code and a chain of messages, and both
 * paths meet in failure_record_now, which adds the transfer's context and the time. Nothing is
 * stored or published here; that is left to the callers.
 */
#include "orb/share/core/share_failure.h"

#include "orb/log/log.h"

namespace orb::share {

// The chain holds one or two entries: the error's own text first, then its direct cause if it has
// one.
std::vector<std::string> failure_chain_from_error(const ShareError& error) {
  std::vector<std::string> chain{error.display()};
  if (auto cause = error.source()) chain.push_back(std::move(*cause));
  return chain;
}

proto::FailureRecord failure_record_now(proto::ErrorCode code, std::vector<std::string> chain,
                                        const TransferFailureContext& context,
                                        std::optional<proto::AttemptJournal> journal,
                                        std::chrono::system_clock::time_point now) {
  proto::FailureContext record_context;
  record_context.bytes_at_failure = context.bytes_at_failure;
  record_context.transport = context.transport;
  record_context.direction = context.direction;
  record_context.phase = context.phase;
  auto record = proto::failure_record_new(code, log::unix_millis_at(now), std::move(chain),
                                          std::move(record_context));
  // Without a journal the record stays as built; only the journal's entries are passed on.
  if (journal) record = proto::failure_record_with_journal(std::move(record), journal->entries);
  return record;
}

proto::FailureRecord failure_record_from_share_error(const ShareError& error,
                                                     const TransferFailureContext& context,
                                                     std::optional<proto::AttemptJournal> journal) {
  // The save-folder codes are the receiver's: a sender's failed read is of its own file.
  proto::ErrorCode code = error.failure_code();
  // A failed read while sending therefore ends as TransferIo, while a vanished peer keeps
  // TransferPeerGone in both directions.
  if (error.kind() == ShareError::Kind::Io && context.direction == proto::FailureDirection::Send &&
      code != proto::ErrorCode::TransferPeerGone) {
    code = proto::ErrorCode::TransferIo;
  }
  return failure_record_now(code, failure_chain_from_error(error), context, std::move(journal));
}

proto::FailureRecord failure_record_from_connect_error(const ConnectFailure& failure,
                                                       const TransferFailureContext& context) {
  return failure_record_now(failure.code, failure.chain, context, failure.journal);
}

void log_share_error(const ShareError& error, const proto::Uuid& transfer_id,
                     std::string_view message) {
  const std::string display = error.display();
  const std::string id = proto::uuid_to_string(transfer_id);
  const log::Field fields[] = {{"message", message}, {"error", display}, {"transfer_id", id}};
  // An expected ending is logged at debug level so it does not show up among real errors. The
  // suffix goes into the text only; the message field keeps the caller's wording.
  if (error.is_expected_ending()) {
    const std::string text = std::string(message) + " (expected termination, not a defect)";
    log::emit(log::Level::Debug, kFailureLogTarget, text, fields);
  } else {
    log::emit(log::Level::Error, kFailureLogTarget, message, fields);
  }
}

}  // namespace orb::share
