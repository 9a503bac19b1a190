// An input/output failure as the transfer code reasons about it: a kind that
// says what happened (the peer went away, the disk is full, the data ended
// early), the text a user or a log line sees, and the operating system's error
// number when the failure came from a system call. Callers decide by the kind,
// never by the text: a lost peer, a full save folder and a denied folder each
// lead to a different failure code, and wrapping a failure in a context
// ("invalid ack payload: unexpected end of file") keeps its kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace orb::proto {

enum class IoErrorKind : std::uint8_t {
  PermissionDenied,
  NotFound,
  StorageFull,
  QuotaExceeded,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  BrokenPipe,
  UnexpectedEof,
  WriteZero,
  TimedOut,
  InvalidData,
  Other,
};

// The kind's own description: "permission denied", "unexpected end of file",
// "write zero", "other error", ...
std::string_view io_error_kind_description(IoErrorKind kind);
// The kind's name as the debug form shows it ("UnexpectedEof").
std::string_view io_error_kind_name(IoErrorKind kind);

// The kind an errno value stands for. A read-only file system counts as
// permission denied, so a read-only save folder is reported as a denied one;
// numbers without a kind of their own are Other.
IoErrorKind io_error_kind_from_errno(int errno_value);

class IoError {
 public:
  // A failure of a system call: the kind its number maps to, the system's text.
  static IoError from_errno(int errno_value);
  // A failure with no text of its own; it shows the kind's description.
  static IoError of_kind(IoErrorKind kind);
  static IoError with_text(IoErrorKind kind, std::string text);

  // "{context}: {this error}", same kind and error number.
  IoError with_context(std::string_view context) const;

  IoErrorKind kind() const { return kind_; }
  std::optional<int> os_error() const { return os_error_; }
  // The given text, else the system's text for the error number, else the
  // kind's description.
  std::string display() const;

  bool operator==(const IoError&) const = default;

 private:
  IoError(IoErrorKind kind, std::string text, std::optional<int> os_error)
      : kind_(kind), text_(std::move(text)), os_error_(os_error) {}

  IoErrorKind kind_;
  std::string text_;
  std::optional<int> os_error_;
};

// A system or generic error code becomes the failure of its errno; any other
// code is Other with the code's own message.
IoError io_error_from_error_code(const std::error_code& code);

// The failure of a blocking job that ended without giving its result.
IoError io_error_background_task_failed();

// The kinds that mean the peer went away rather than that something broke:
// connection reset, connection aborted, not connected, broken pipe and an
// unexpected end of file.
bool io_error_kind_is_peer_gone(IoErrorKind kind);

}  // namespace orb::proto
