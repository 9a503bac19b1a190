// The one error type of the transfer code. Every transfer step fails with a
// ShareError; its display text goes into logs and failure chains, its failure
// code into the failure record the user sees.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orb/identity/sqlite_error.h"
#include "orb/proto/error_code.h"
#include "orb/proto/io_error.h"
#include "orb/proto/uuid.h"

namespace orb::share {

class ShareError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Crypto,
    Protocol,
    VersionMismatch,
    Rejected,
    Cancelled,
    HashMismatch,
    ConnectionLost,
    Database,
    StateStoreUnavailable,
    InvalidPath,
    TransferNotFound,
    RecipientMismatch,
    Promote,
    // The receiver said it cannot take the transfer, with its own failure code.
    Refused,
  };

  static ShareError io(proto::IoError error);
  // `display` is the inner error's own display text.
  static ShareError crypto(std::string display);
  static ShareError protocol(std::string text);
  static ShareError version_mismatch(std::string text);
  static ShareError rejected();
  static ShareError cancelled();
  // The other side cancelled: Cancelled, coded "transfer.cancelled_by_peer".
  static ShareError cancelled_by_peer();
  static ShareError hash_mismatch(std::string expected, std::string actual);
  static ShareError connection_lost(std::string text);
  // A failed call of a share database (share.db, transfer_state.db).
  static ShareError database(identity::SqliteError failure);
  static ShareError state_store_unavailable();
  static ShareError invalid_path(std::string text);
  // The file's partial is held by another running receive: InvalidPath, coded
  // "transfer.busy_partial" (a later try may pass).
  static ShareError partial_busy(std::string text);
  static ShareError transfer_not_found(proto::Uuid transfer_id);
  static ShareError recipient_mismatch();
  static ShareError promote();
  static ShareError refused(proto::ErrorCode code, std::string text);

  Kind kind() const { return kind_; }
  // The payload text: the message of Protocol, VersionMismatch, ConnectionLost,
  // InvalidPath and Refused, the inner display of Crypto and Database, the expected
  // hash of HashMismatch.
  const std::string& text() const { return text_; }
  const std::string& actual_hash() const { return actual_; }
  // The input/output error of Io.
  const proto::IoError& io_error() const { return io_error_; }
  const proto::Uuid& transfer_id() const { return transfer_id_; }
  // The SQLite failure carried by Database.
  identity::SqliteError database_error() const { return {sqlite_code_, text_}; }

  std::string display() const;
  // The display text of the cause: the inner error of Io, Crypto and Database.
  std::optional<std::string> source() const;
  // The variant name, the error's debug form.
  std::string_view kind_name() const;
  proto::ErrorCode failure_code() const;
  // A peer that went away or a user's decision, not a defect.
  bool is_expected_ending() const;

  bool operator==(const ShareError&) const = default;

 private:
  explicit ShareError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::string actual_;
  proto::IoError io_error_ = proto::IoError::of_kind(proto::IoErrorKind::Other);
  proto::Uuid transfer_id_;
  int sqlite_code_ = 0;
  // The code that says more than the kind: the refusal's own, a busy partial, a peer's
  // cancel. Unknown for the rest.
  proto::ErrorCode code_ = proto::ErrorCode::Unknown;
};

// A payload that did not decode, as a transfer error: an unexpected end (or
// another peer-gone kind) stays Io of that kind, treated like the peer going
// away; any other failure is Protocol. Both read "{context}: {failure}".
ShareError share_error_from_payload_decode(std::string_view context, const proto::IoError& failure);

// An offer or manifest from a peer that does not decode, or describes no transfer this
// receiver can take: WARN "refusing an invalid incoming offer" under `target` with the
// peer and the reason, and the Refused (code and text of `reason`) that ends the
// connection's task as an expected ending. What a peer sends is not a fault of this
// service, and an ERROR line would become a crash report, one per offer the peer likes.
ShareError share_refuse_invalid_offer(std::string_view target, std::string_view peer,
                                      const ShareError& reason);

// What a receiver that cannot take a transfer tells its sender: "{failure code}\n{display}",
// cut to at most `limit` bytes (at a character's start). Read back it is Refused with that
// code (Unknown when the code is not one) and text.
std::vector<std::uint8_t> share_error_refusal_encode(const ShareError& error, std::size_t limit);
ShareError share_error_refusal_decode(std::span<const std::uint8_t> payload);

}  // namespace orb::share
