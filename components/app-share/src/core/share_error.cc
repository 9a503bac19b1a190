#include "orb/share/core/share_error.h"

#include <fmt/format.h>

#include "orb/log/log.h"
#include "orb/proto/utf8.h"

namespace orb::share {

ShareError ShareError::io(proto::IoError error) {
  ShareError e(Kind::Io);
  e.io_error_ = error;
  return e;
}
ShareError ShareError::crypto(std::string display) {
  ShareError e(Kind::Crypto);
  e.text_ = std::move(display);
  return e;
}
ShareError ShareError::protocol(std::string text) {
  ShareError e(Kind::Protocol);
  e.text_ = std::move(text);
  return e;
}
ShareError ShareError::version_mismatch(std::string text) {
  ShareError e(Kind::VersionMismatch);
  e.text_ = std::move(text);
  return e;
}
ShareError ShareError::rejected() {
  return ShareError(Kind::Rejected);
}
ShareError ShareError::cancelled() {
  return ShareError(Kind::Cancelled);
}
ShareError ShareError::cancelled_by_peer() {
  ShareError e(Kind::Cancelled);
  e.code_ = proto::ErrorCode::TransferCancelledByPeer;
  return e;
}
ShareError ShareError::partial_busy(std::string text) {
  ShareError e = invalid_path(std::move(text));
  e.code_ = proto::ErrorCode::TransferBusyPartial;
  return e;
}
ShareError ShareError::hash_mismatch(std::string expected, std::string actual) {
  ShareError e(Kind::HashMismatch);
  e.text_ = std::move(expected);
  e.actual_ = std::move(actual);
  return e;
}
ShareError ShareError::connection_lost(std::string text) {
  ShareError e(Kind::ConnectionLost);
  e.text_ = std::move(text);
  return e;
}
ShareError ShareError::database(identity::SqliteError failure) {
  ShareError e(Kind::Database);
  e.text_ = std::move(failure.message);
  e.sqlite_code_ = failure.code;
  return e;
}
ShareError ShareError::state_store_unavailable() {
  return ShareError(Kind::StateStoreUnavailable);
}
ShareError ShareError::invalid_path(std::string text) {
  ShareError e(Kind::InvalidPath);
  e.text_ = std::move(text);
  return e;
}
ShareError ShareError::transfer_not_found(proto::Uuid transfer_id) {
  ShareError e(Kind::TransferNotFound);
  e.transfer_id_ = transfer_id;
  return e;
}
ShareError ShareError::recipient_mismatch() {
  return ShareError(Kind::RecipientMismatch);
}
ShareError ShareError::promote() {
  return ShareError(Kind::Promote);
}
ShareError ShareError::refused(proto::ErrorCode code, std::string text) {
  ShareError e(Kind::Refused);
  e.code_ = code;
  e.text_ = std::move(text);
  return e;
}

std::string ShareError::display() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("I/O error: {}", io_error_.display());
    case Kind::Crypto:
      return fmt::format("crypto error: {}", text_);
    case Kind::Protocol:
      return fmt::format("protocol error: {}", text_);
    case Kind::VersionMismatch:
      return fmt::format("incompatible protocol version: {}", text_);
    case Kind::Rejected:
      return "transfer rejected by receiver";
    case Kind::Cancelled:
      return code_ == proto::ErrorCode::TransferCancelledByPeer
                 ? "transfer cancelled by the other device"
                 : "transfer cancelled";
    case Kind::HashMismatch:
      return fmt::format("hash mismatch: expected {}, got {}", text_, actual_);
    case Kind::ConnectionLost:
      return fmt::format("connection lost: {}", text_);
    case Kind::Database:
      return fmt::format("database error: {}", text_);
    case Kind::StateStoreUnavailable:
      return "transfer state store unavailable";
    case Kind::InvalidPath:
      return fmt::format("invalid path: {}", text_);
    case Kind::TransferNotFound:
      return fmt::format("transfer not found: {}", proto::uuid_to_string(transfer_id_));
    case Kind::RecipientMismatch:
      return "recipient identity mismatch: responder is not the chosen device";
    case Kind::Promote:
      return "promoting to a faster transport path";
    case Kind::Refused:
      return fmt::format("the receiver could not take the transfer: {}", text_);
  }
  return "unknown transfer error";
}

std::optional<std::string> ShareError::source() const {
  switch (kind_) {
    case Kind::Io:
      return io_error_.display();
    case Kind::Crypto:
    case Kind::Database:
      return text_;
    default:
      return std::nullopt;
  }
}

std::string_view ShareError::kind_name() const {
  static constexpr std::string_view kNames[] = {"Io",
                                                "Crypto",
                                                "Protocol",
                                                "VersionMismatch",
                                                "Rejected",
                                                "Cancelled",
                                                "HashMismatch",
                                                "ConnectionLost",
                                                "Database",
                                                "StateStoreUnavailable",
                                                "InvalidPath",
                                                "TransferNotFound",
                                                "RecipientMismatch",
                                                "Promote",
                                                "Refused"};
  return kNames[static_cast<std::size_t>(kind_)];
}

proto::ErrorCode ShareError::failure_code() const {
  using proto::ErrorCode;
  switch (kind_) {
    case Kind::Io:
      switch (io_error_.kind()) {
        case proto::IoErrorKind::PermissionDenied:
          return ErrorCode::TransferSaveDirDenied;
        case proto::IoErrorKind::StorageFull:
        case proto::IoErrorKind::QuotaExceeded:
          return ErrorCode::TransferSaveDirFull;
        default:
          // The other device closed or vanished: nothing is wrong on this side.
          return proto::io_error_kind_is_peer_gone(io_error_.kind()) ? ErrorCode::TransferPeerGone
                                                                     : ErrorCode::TransferIo;
      }
    case Kind::Crypto:
      return ErrorCode::TransferCrypto;
    case Kind::Protocol:
      return ErrorCode::TransferProtocol;
    case Kind::VersionMismatch:
      return ErrorCode::TransferVersionMismatch;
    case Kind::Rejected:
      return ErrorCode::TransferRejected;
    case Kind::Cancelled:
      return code_ == ErrorCode::Unknown ? ErrorCode::TransferCancelled : code_;
    case Kind::HashMismatch:
      return ErrorCode::TransferHashMismatch;
    case Kind::ConnectionLost:
      return ErrorCode::TransferConnectionLost;
    case Kind::Database:
    case Kind::StateStoreUnavailable:
      return ErrorCode::TransferDatabase;
    case Kind::InvalidPath:
      return code_ == ErrorCode::Unknown ? ErrorCode::TransferInvalidPath : code_;
    case Kind::TransferNotFound:
      return ErrorCode::TransferNotFound;
    case Kind::RecipientMismatch:
      return ErrorCode::TransferRecipientMismatch;
    case Kind::Promote:
      return ErrorCode::Unknown;
    case Kind::Refused:
      return code_;
  }
  return ErrorCode::Unknown;
}

bool ShareError::is_expected_ending() const {
  switch (kind_) {
    case Kind::VersionMismatch:
    case Kind::Rejected:
    case Kind::Cancelled:
    case Kind::ConnectionLost:
    case Kind::Refused:
      return true;
    case Kind::Io:
      return proto::io_error_kind_is_peer_gone(io_error_.kind());
    default:
      return false;
  }
}

ShareError share_error_from_payload_decode(std::string_view context,
                                           const proto::IoError& failure) {
  proto::IoError wrapped = failure.with_context(context);
  if (proto::io_error_kind_is_peer_gone(failure.kind())) return ShareError::io(std::move(wrapped));
  return ShareError::protocol(wrapped.display());
}

ShareError share_refuse_invalid_offer(std::string_view target, std::string_view peer,
                                      const ShareError& reason) {
  log::warn(target, "refusing an invalid incoming offer",
            {{"peer", std::string(peer)}, {"error", reason.display()}});
  return ShareError::refused(reason.failure_code(), reason.display());
}

std::vector<std::uint8_t> share_error_refusal_encode(const ShareError& error, std::size_t limit) {
  std::string text =
      fmt::format("{}\n{}", proto::error_code_as_str(error.failure_code()), error.display());
  if (text.size() > limit) {
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
      --cut;
    text.resize(cut);
  }
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

ShareError share_error_refusal_decode(std::span<const std::uint8_t> payload) {
  const std::string text(payload.begin(), payload.end());
  const auto newline = text.find('\n');
  const std::string_view code_text =
      std::string_view(text).substr(0, newline == std::string::npos ? text.size() : newline);
  const auto code = proto::error_code_parse(code_text);
  std::string reason = newline == std::string::npos ? std::string() : text.substr(newline + 1);
  return ShareError::refused(code ? *code : proto::ErrorCode::Unknown, proto::utf8_lossy(reason));
}

}  // namespace orb::share
