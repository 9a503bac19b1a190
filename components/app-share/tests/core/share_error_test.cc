#include "orb/share/core/share_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "orb/share/core/share_failure.h"

namespace orb::share {
namespace {

using proto::ErrorCode;
using proto::IoError;
using proto::IoErrorKind;

TEST(ShareError, SystemErrorsMapThroughTheirKindToTheCodeTheUserSees) {
  const struct {
    int errno_value;
    IoErrorKind kind;
    ErrorCode code;
    bool expected_ending;
    std::string display;
  } cases[] = {
      {EACCES, IoErrorKind::PermissionDenied, ErrorCode::TransferSaveDirDenied, false,
       "I/O error: Permission denied"},
      {EPERM, IoErrorKind::PermissionDenied, ErrorCode::TransferSaveDirDenied, false,
       "I/O error: Operation not permitted"},
      {EROFS, IoErrorKind::PermissionDenied, ErrorCode::TransferSaveDirDenied, false,
       "I/O error: Read-only file system"},
      {ENOSPC, IoErrorKind::StorageFull, ErrorCode::TransferSaveDirFull, false,
       "I/O error: No space left on device"},
      {EDQUOT, IoErrorKind::QuotaExceeded, ErrorCode::TransferSaveDirFull, false,
       "I/O error: Disk quota exceeded"},
      {ENOENT, IoErrorKind::NotFound, ErrorCode::TransferIo, false,
       "I/O error: No such file or directory"},
      {ECONNRESET, IoErrorKind::ConnectionReset, ErrorCode::TransferPeerGone, true,
       "I/O error: Connection reset by peer"},
      {ECONNABORTED, IoErrorKind::ConnectionAborted, ErrorCode::TransferPeerGone, true,
       "I/O error: Software caused connection abort"},
      {ENOTCONN, IoErrorKind::NotConnected, ErrorCode::TransferPeerGone, true,
       "I/O error: Transport endpoint is not connected"},
      {EPIPE, IoErrorKind::BrokenPipe, ErrorCode::TransferPeerGone, true, "I/O error: Broken pipe"},
      {ETIMEDOUT, IoErrorKind::TimedOut, ErrorCode::TransferIo, false,
       "I/O error: Connection timed out"},
      {EINVAL, IoErrorKind::Other, ErrorCode::TransferIo, false, "I/O error: Invalid argument"},
  };
  for (const auto& c : cases) {
    const IoError io = IoError::from_errno(c.errno_value);
    EXPECT_EQ(io.kind(), c.kind) << c.display;
    const ShareError error = ShareError::io(io);
    EXPECT_EQ(error.display(), c.display);
    EXPECT_EQ(error.failure_code(), c.code) << c.display;
    EXPECT_EQ(error.is_expected_ending(), c.expected_ending) << c.display;
  }
}

TEST(ShareError, KindOnlyFailuresMapByTheirKind) {
  const struct {
    IoError io;
    std::string display;
    bool expected_ending;
  } cases[] = {
      {IoError::of_kind(IoErrorKind::UnexpectedEof), "I/O error: unexpected end of file", true},
      {IoError::of_kind(IoErrorKind::WriteZero), "I/O error: write zero", false},
      // A QUIC stream reset or stop-sending by the peer, and a lost QUIC connection.
      {IoError::with_text(IoErrorKind::ConnectionReset, "stream reset by the peer (error code 1)"),
       "I/O error: stream reset by the peer (error code 1)", true},
      {IoError::with_text(IoErrorKind::NotConnected, "connection lost"),
       "I/O error: connection lost", true},
      {IoError::with_text(IoErrorKind::StorageFull, "save: out of room"),
       "I/O error: save: out of room", false},
      {proto::io_error_background_task_failed(), "I/O error: background task failed", false},
  };
  for (const auto& c : cases) {
    const ShareError error = ShareError::io(c.io);
    EXPECT_EQ(error.display(), c.display);
    EXPECT_EQ(error.is_expected_ending(), c.expected_ending) << c.display;
  }
  EXPECT_EQ(ShareError::io(IoError::with_text(IoErrorKind::StorageFull, "x")).failure_code(),
            ErrorCode::TransferSaveDirFull);
}

TEST(ShareError, EveryVariantHasItsCodeAndChain) {
  using Chain = std::vector<std::string>;
  const struct {
    ShareError error;
    ErrorCode code;
    Chain chain;
    bool expected_ending;
  } cases[] = {
      {ShareError::io(IoError::from_errno(EACCES)),
       ErrorCode::TransferSaveDirDenied,
       {"I/O error: Permission denied", "Permission denied"},
       false},
      {ShareError::io(
           IoError::of_kind(IoErrorKind::UnexpectedEof).with_context("invalid done payload")),
       ErrorCode::TransferPeerGone,
       {"I/O error: invalid done payload: unexpected end of file",
        "invalid done payload: unexpected end of file"},
       true},
      {ShareError::crypto("decryption failed: tag"),
       ErrorCode::TransferCrypto,
       {"crypto error: decryption failed: tag", "decryption failed: tag"},
       false},
      {ShareError::protocol("zstd compression failed: x"),
       ErrorCode::TransferProtocol,
       {"protocol error: zstd compression failed: x"},
       false},
      {ShareError::version_mismatch("peer speaks 8"),
       ErrorCode::TransferVersionMismatch,
       {"incompatible protocol version: peer speaks 8"},
       true},
      {ShareError::rejected(),
       ErrorCode::TransferRejected,
       {"transfer rejected by receiver"},
       true},
      {ShareError::cancelled(), ErrorCode::TransferCancelled, {"transfer cancelled"}, true},
      {ShareError::hash_mismatch("aa", "bb"),
       ErrorCode::TransferHashMismatch,
       {"hash mismatch: expected aa, got bb"},
       false},
      {ShareError::connection_lost("peer closed"),
       ErrorCode::TransferConnectionLost,
       {"connection lost: peer closed"},
       true},
      {ShareError::database({10, "disk I/O error"}),
       ErrorCode::TransferDatabase,
       {"database error: disk I/O error", "disk I/O error"},
       false},
      {ShareError::state_store_unavailable(),
       ErrorCode::TransferDatabase,
       {"transfer state store unavailable"},
       false},
      {ShareError::invalid_path("../x"),
       ErrorCode::TransferInvalidPath,
       {"invalid path: ../x"},
       false},
      {ShareError::transfer_not_found(proto::Uuid{}),
       ErrorCode::TransferNotFound,
       {"transfer not found: 00000000-0000-0000-0000-000000000000"},
       false},
      {ShareError::recipient_mismatch(),
       ErrorCode::TransferRecipientMismatch,
       {"recipient identity mismatch: responder is not the chosen device"},
       false},
      {ShareError::promote(), ErrorCode::Unknown, {"promoting to a faster transport path"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.failure_code(), c.code) << c.chain.front();
    EXPECT_EQ(failure_chain_from_error(c.error), c.chain);
    EXPECT_EQ(c.error.is_expected_ending(), c.expected_ending) << c.chain.front();
  }
  EXPECT_EQ(ShareError::hash_mismatch("a", "b").kind_name(), "HashMismatch");
}

TEST(ShareError, PayloadDecodeFailuresKeepAPeerGoneKindAndAreProtocolOtherwise) {
  const struct {
    IoError failure;
    ShareError::Kind kind;
    std::string display;
  } cases[] = {
      {IoError::of_kind(IoErrorKind::UnexpectedEof), ShareError::Kind::Io,
       "I/O error: invalid resume payload: unexpected end of file"},
      {IoError::of_kind(IoErrorKind::ConnectionReset), ShareError::Kind::Io,
       "I/O error: invalid resume payload: connection reset"},
      {IoError::with_text(IoErrorKind::InvalidData, "invalid option tag 2, expected 0 or 1"),
       ShareError::Kind::Protocol,
       "protocol error: invalid resume payload: invalid option tag 2, expected 0 or 1"},
      {IoError::from_errno(EACCES), ShareError::Kind::Protocol,
       "protocol error: invalid resume payload: Permission denied"},
  };
  for (const auto& c : cases) {
    const ShareError error = share_error_from_payload_decode("invalid resume payload", c.failure);
    EXPECT_EQ(error.kind(), c.kind) << c.display;
    EXPECT_EQ(error.display(), c.display);
    if (error.kind() == ShareError::Kind::Io) {
      EXPECT_EQ(error.io_error().kind(), c.failure.kind()) << c.display;
    }
  }
}

}  // namespace
}  // namespace orb::share
