#include "orb/proto/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

namespace orb::proto {
namespace {

TEST(IoError, SystemErrorsTakeTheirKindAndKeepTheSystemText) {
  const struct {
    int errno_value;
    IoErrorKind kind;
    std::string display;
  } cases[] = {
      {EACCES, IoErrorKind::PermissionDenied, "Permission denied"},
      {EPERM, IoErrorKind::PermissionDenied, "Operation not permitted"},
      {EROFS, IoErrorKind::PermissionDenied, "Read-only file system"},
      {ENOENT, IoErrorKind::NotFound, "No such file or directory"},
      {ENOSPC, IoErrorKind::StorageFull, "No space left on device"},
      {EDQUOT, IoErrorKind::QuotaExceeded, "Disk quota exceeded"},
      {ECONNRESET, IoErrorKind::ConnectionReset, "Connection reset by peer"},
      {ECONNABORTED, IoErrorKind::ConnectionAborted, "Software caused connection abort"},
      {ENOTCONN, IoErrorKind::NotConnected, "Transport endpoint is not connected"},
      {EPIPE, IoErrorKind::BrokenPipe, "Broken pipe"},
      {ETIMEDOUT, IoErrorKind::TimedOut, "Connection timed out"},
      {EINVAL, IoErrorKind::Other, "Invalid argument"},
      {EADDRINUSE, IoErrorKind::Other, "Address already in use"},
  };
  for (const auto& c : cases) {
    const IoError error = IoError::from_errno(c.errno_value);
    EXPECT_EQ(error.kind(), c.kind) << c.display;
    EXPECT_EQ(error.display(), c.display);
    EXPECT_EQ(error.os_error(), c.errno_value);
    const IoError from_code = io_error_from_error_code({c.errno_value, std::generic_category()});
    EXPECT_EQ(from_code, error) << c.display;
  }
}

TEST(IoError, KindOnlyFailuresShowTheKind) {
  const std::pair<IoErrorKind, std::string> cases[] = {
      {IoErrorKind::UnexpectedEof, "unexpected end of file"},
      {IoErrorKind::WriteZero, "write zero"},
      {IoErrorKind::ConnectionReset, "connection reset"},
      {IoErrorKind::NotConnected, "not connected"},
      {IoErrorKind::InvalidData, "invalid data"},
      {IoErrorKind::Other, "other error"},
  };
  for (const auto& [kind, display] : cases) {
    EXPECT_EQ(IoError::of_kind(kind).display(), display);
    EXPECT_EQ(IoError::of_kind(kind).os_error(), std::nullopt);
  }
  EXPECT_EQ(io_error_background_task_failed().display(), "background task failed");
  EXPECT_EQ(io_error_background_task_failed().kind(), IoErrorKind::Other);
}

TEST(IoError, ContextGoesInFrontAndTheKindStays) {
  const IoError eof =
      IoError::of_kind(IoErrorKind::UnexpectedEof).with_context("invalid ack payload");
  EXPECT_EQ(eof.display(), "invalid ack payload: unexpected end of file");
  EXPECT_EQ(eof.kind(), IoErrorKind::UnexpectedEof);

  const IoError denied = IoError::from_errno(EROFS).with_context("open").with_context("save");
  EXPECT_EQ(denied.display(), "save: open: Read-only file system");
  EXPECT_EQ(denied.kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(denied.os_error(), EROFS);
}

TEST(IoError, OtherCategoriesKeepTheirMessage) {
  const IoError error = io_error_from_error_code(std::make_error_code(std::future_errc::no_state));
  EXPECT_EQ(error.kind(), IoErrorKind::Other);
  EXPECT_EQ(error.display(), std::make_error_code(std::future_errc::no_state).message());
  EXPECT_EQ(error.os_error(), std::nullopt);
}

TEST(IoError, PeerGoneKinds) {
  for (auto kind :
       {IoErrorKind::ConnectionReset, IoErrorKind::ConnectionAborted, IoErrorKind::NotConnected,
        IoErrorKind::BrokenPipe, IoErrorKind::UnexpectedEof}) {
    EXPECT_TRUE(io_error_kind_is_peer_gone(kind)) << io_error_kind_name(kind);
  }
  for (auto kind : {IoErrorKind::PermissionDenied, IoErrorKind::NotFound, IoErrorKind::WriteZero,
                    IoErrorKind::TimedOut, IoErrorKind::InvalidData, IoErrorKind::Other}) {
    EXPECT_FALSE(io_error_kind_is_peer_gone(kind)) << io_error_kind_name(kind);
  }
}

}  // namespace
}  // namespace orb::proto
