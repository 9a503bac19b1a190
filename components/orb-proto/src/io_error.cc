#include "orb/proto/io_error.h"

#include <cerrno>
#include <cstring>

namespace orb::proto {

std::string_view io_error_kind_description(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::PermissionDenied:
      return "permission denied";
    case IoErrorKind::NotFound:
      return "entity not found";
    case IoErrorKind::StorageFull:
      return "no storage space";
    case IoErrorKind::QuotaExceeded:
      return "filesystem quota exceeded";
    case IoErrorKind::ConnectionReset:
      return "connection reset";
    case IoErrorKind::ConnectionAborted:
      return "connection aborted";
    case IoErrorKind::NotConnected:
      return "not connected";
    case IoErrorKind::BrokenPipe:
      return "broken pipe";
    case IoErrorKind::UnexpectedEof:
      return "unexpected end of file";
    case IoErrorKind::WriteZero:
      return "write zero";
    case IoErrorKind::TimedOut:
      return "timed out";
    case IoErrorKind::InvalidData:
      return "invalid data";
    case IoErrorKind::Other:
      return "other error";
  }
  return "other error";
}

std::string_view io_error_kind_name(IoErrorKind kind) {
  static constexpr std::string_view kNames[] = {
      "PermissionDenied",  "NotFound",     "StorageFull", "QuotaExceeded", "ConnectionReset",
      "ConnectionAborted", "NotConnected", "BrokenPipe",  "UnexpectedEof", "WriteZero",
      "TimedOut",          "InvalidData",  "Other"};
  return kNames[static_cast<std::size_t>(kind)];
}

IoErrorKind io_error_kind_from_errno(int errno_value) {
  switch (errno_value) {
    case EACCES:
    case EPERM:
    case EROFS:
      return IoErrorKind::PermissionDenied;
    case ENOENT:
      return IoErrorKind::NotFound;
    case ENOSPC:
      return IoErrorKind::StorageFull;
    case EDQUOT:
      return IoErrorKind::QuotaExceeded;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case ECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case ENOTCONN:
      return IoErrorKind::NotConnected;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    default:
      return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int errno_value) {
  return IoError(io_error_kind_from_errno(errno_value), {}, errno_value);
}

IoError IoError::of_kind(IoErrorKind kind) {
  return IoError(kind, {}, std::nullopt);
}

IoError IoError::with_text(IoErrorKind kind, std::string text) {
  return IoError(kind, std::move(text), std::nullopt);
}

std::string IoError::display() const {
  if (!text_.empty()) return text_;
  if (os_error_) return std::system_category().message(*os_error_);
  return std::string(io_error_kind_description(kind_));
}

IoError io_error_from_error_code(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return IoError::from_errno(code.value());
  }
  return IoError::with_text(IoErrorKind::Other, code.message());
}

IoError IoError::with_context(std::string_view context) const {
  std::string text(context);
  text.append(": ").append(display());
  return IoError(kind_, std::move(text), os_error_);
}

IoError io_error_background_task_failed() {
  return IoError::with_text(IoErrorKind::Other, "background task failed");
}

bool io_error_kind_is_peer_gone(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::NotConnected:
    case IoErrorKind::BrokenPipe:
    case IoErrorKind::UnexpectedEof:
      return true;
    default:
      return false;
  }
}

}  // namespace orb::proto
