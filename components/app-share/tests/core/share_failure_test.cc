#include "orb/share/core/share_failure.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "orb/log/capture_sink.h"

namespace orb::share {
namespace {

using namespace std::chrono_literals;
using proto::ErrorCode;
using proto::IoError;
using proto::IoErrorKind;

const proto::Uuid kTransfer{{0x0f, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 0x49, 0x08, 0x87, 0x06, 0x05, 0x04,
                             0x03, 0x02, 0x01, 0x00}};
constexpr std::string_view kTransferText = "0f0e0d0c-0b0a-4908-8706-050403020100";

TEST(ShareFailure, RecordOfAShareErrorCarriesCodeChainContextAndJournal) {
  TransferFailureContext context;
  context.bytes_at_failure = 262144;
  context.transport = "tcp";
  context.direction = proto::FailureDirection::Receive;
  context.phase = proto::FailurePhase::Transferring;
  proto::AttemptJournal journal{{proto::AttemptEntry{
      proto::attempt_method::TcpDirect{"10.0.0.2:5000"}, proto::attempt_outcome::Connected{}, 12}}};

  const auto record = failure_record_from_share_error(ShareError::io(IoError::from_errno(ENOSPC)),
                                                      context, journal);
  EXPECT_EQ(record.code, ErrorCode::TransferSaveDirFull);
  EXPECT_EQ(record.default_blame, proto::error_code_default_blame(ErrorCode::TransferSaveDirFull));
  EXPECT_EQ(record.chain, (std::vector<std::string>{"I/O error: No space left on device",
                                                    "No space left on device"}));
  EXPECT_EQ(record.context.bytes_at_failure, 262144u);
  EXPECT_EQ(record.context.transport, "tcp");
  EXPECT_EQ(record.context.direction, proto::FailureDirection::Receive);
  EXPECT_EQ(record.context.phase, proto::FailurePhase::Transferring);
  EXPECT_EQ(record.context.connectivity, std::nullopt);
  EXPECT_TRUE(record.context.subsystems.empty());
  EXPECT_EQ(record.journal, journal);

  const auto without = failure_record_from_share_error(ShareError::rejected(), {});
  EXPECT_EQ(without.journal, std::nullopt);
  EXPECT_EQ(without.chain, std::vector<std::string>{"transfer rejected by receiver"});
  EXPECT_NE(without.id, record.id);
}

// A full or refused save folder is the receiver's; what a sender cannot read is its own
// file, whatever the system said.
TEST(ShareFailure, AnIoFailureIsTheSaveFoldersOnlyOnTheReceivingSide) {
  const struct {
    int error;
    std::optional<proto::FailureDirection> direction;
    ErrorCode code;
  } cases[] = {
      {ENOSPC, proto::FailureDirection::Receive, ErrorCode::TransferSaveDirFull},
      {EACCES, proto::FailureDirection::Receive, ErrorCode::TransferSaveDirDenied},
      {EIO, proto::FailureDirection::Receive, ErrorCode::TransferIo},
      {EACCES, proto::FailureDirection::Send, ErrorCode::TransferIo},
      {ENOSPC, proto::FailureDirection::Send, ErrorCode::TransferIo},
      {EACCES, std::nullopt, ErrorCode::TransferSaveDirDenied},
  };
  for (const auto& c : cases) {
    TransferFailureContext context;
    context.direction = c.direction;
    const auto record =
        failure_record_from_share_error(ShareError::io(IoError::from_errno(c.error)), context);
    EXPECT_EQ(record.code, c.code) << c.error;
  }
}

// Every way a transfer ends, as the side that records it ends: one code, its blame and
// the first text of its chain.
TEST(ShareFailure, EachEndingOfATransferHasOneCodeBlameAndText) {
  using proto::Blame;
  using proto::FailureDirection;
  struct Ending {
    const char* what;
    FailureDirection side;
    ShareError error;
    ErrorCode code;
    Blame blame;
    std::string text;
  };
  const std::vector<Ending> endings = {
      {"receiver killed: the sender's last try", FailureDirection::Send,
       ShareError::io(IoError::of_kind(IoErrorKind::ConnectionReset)), ErrorCode::TransferPeerGone,
       Blame::Environment, "I/O error: connection reset"},
      {"sender killed: the receive", FailureDirection::Receive,
       ShareError::io(IoError::of_kind(IoErrorKind::UnexpectedEof)), ErrorCode::TransferPeerGone,
       Blame::Environment, "I/O error: unexpected end of file"},
      {"a link that went silent", FailureDirection::Receive,
       ShareError::connection_lost("idle timeout"), ErrorCode::TransferConnectionLost, Blame::Bug,
       "connection lost: idle timeout"},
      {"busy partial of another key: the receive", FailureDirection::Receive,
       ShareError::partial_busy("another transfer is writing /s/.p"), ErrorCode::TransferBusyPartial,
       Blame::Environment, "invalid path: another transfer is writing /s/.p"},
      {"busy partial of another key: the refused sender", FailureDirection::Send,
       share_error_refusal_decode(share_error_refusal_encode(
           ShareError::partial_busy("another transfer is writing /s/.p"), 512)),
       ErrorCode::TransferBusyPartial, Blame::Environment,
       "the receiver could not take the transfer: invalid path: another transfer is writing "
       "/s/.p"},
      {"a full save folder: the refused sender", FailureDirection::Send,
       share_error_refusal_decode(
           share_error_refusal_encode(ShareError::io(IoError::from_errno(ENOSPC)), 512)),
       ErrorCode::TransferSaveDirFull, Blame::UserActionable,
       "the receiver could not take the transfer: I/O error: No space left on device"},
      {"cancelled here", FailureDirection::Send, ShareError::cancelled(),
       ErrorCode::TransferCancelled, Blame::UserActionable, "transfer cancelled"},
      {"cancelled by the other side", FailureDirection::Receive, ShareError::cancelled_by_peer(),
       ErrorCode::TransferCancelledByPeer, Blame::UserActionable,
       "transfer cancelled by the other device"},
      {"rejected", FailureDirection::Send, ShareError::rejected(), ErrorCode::TransferRejected,
       Blame::UserActionable, "transfer rejected by receiver"},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.what);
    TransferFailureContext context;
    context.direction = ending.side;
    context.phase = proto::FailurePhase::Transferring;
    const auto record = failure_record_from_share_error(ending.error, context);
    EXPECT_EQ(record.code, ending.code) << proto::error_code_as_str(record.code);
    EXPECT_EQ(record.default_blame, ending.blame);
    ASSERT_FALSE(record.chain.empty());
    EXPECT_EQ(record.chain.front(), ending.text);
  }
}

// A refusal is cut to what a small frame holds, never inside a character.
TEST(ShareFailure, ARefusalIsCutAtACharacterToItsLimit) {
  const ShareError long_path = ShareError::partial_busy("another transfer is writing /" +
                                                        std::string(300, 'a') + "\xC3\xA9\xC3\xA9");
  for (const std::size_t limit : {std::size_t{512}, std::size_t{355}, std::size_t{356}}) {
    const auto payload = share_error_refusal_encode(long_path, limit);
    EXPECT_LE(payload.size(), limit);
    const ShareError decoded = share_error_refusal_decode(payload);
    EXPECT_EQ(decoded.failure_code(), ErrorCode::TransferBusyPartial);
    EXPECT_EQ(decoded.text().find("\xEF\xBF\xBD"), std::string::npos) << decoded.text();
  }
}

TEST(ShareFailure, RecordOfAConnectFailureCopiesItsCodeChainAndJournal) {
  ConnectFailure failure;
  failure.code = ErrorCode::ConnectTimeout;
  failure.chain = {"request timed out"};
  failure.journal.entries.push_back(
      {proto::attempt_method::Quic{"[fd00::11]:5000"},
       proto::attempt_outcome::Failed{ErrorCode::ConnectQuicFailed, "handshake"}, 3000});
  TransferFailureContext context;
  context.direction = proto::FailureDirection::Send;
  context.phase = proto::FailurePhase::Handshake;

  const auto record = failure_record_from_connect_error(failure, context);
  EXPECT_EQ(record.code, ErrorCode::ConnectTimeout);
  EXPECT_EQ(record.chain, failure.chain);
  EXPECT_EQ(record.journal, failure.journal);
  EXPECT_EQ(record.context.phase, proto::FailurePhase::Handshake);
}

TEST(ShareFailure, RecordTimeIsWallClockMillisecondsAndZeroBefore1970) {
  const auto at = std::chrono::system_clock::time_point(1700000000123456us);
  EXPECT_EQ(failure_record_now(ErrorCode::Unknown, {}, {}, std::nullopt, at).at_ms, 1700000000123u);
  const auto before = std::chrono::system_clock::time_point(-5s);
  EXPECT_EQ(failure_record_now(ErrorCode::Unknown, {}, {}, std::nullopt, before).at_ms, 0u);
}

TEST(ShareFailure, ExpectedEndingsLogAtDebugAndDefectsAtError) {
  const struct {
    ShareError error;
    log::Level level;
    std::string message;
  } cases[] = {
      {ShareError::io(IoError::from_errno(EPIPE)), log::Level::Debug,
       "send failed (expected termination, not a defect)"},
      {ShareError::io(IoError::of_kind(IoErrorKind::UnexpectedEof)), log::Level::Debug,
       "send failed (expected termination, not a defect)"},
      {ShareError::cancelled(), log::Level::Debug,
       "send failed (expected termination, not a defect)"},
      {ShareError::version_mismatch("v8"), log::Level::Debug,
       "send failed (expected termination, not a defect)"},
      {ShareError::io(IoError::from_errno(EACCES)), log::Level::Error, "send failed"},
      {ShareError::io(IoError::of_kind(IoErrorKind::WriteZero)), log::Level::Error, "send failed"},
      {ShareError::hash_mismatch("aa", "bb"), log::Level::Error, "send failed"},
      {ShareError::promote(), log::Level::Error, "send failed"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    log_share_error(c.error, kTransfer, "send failed");
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u) << c.message;
    EXPECT_EQ(events[0].level, c.level) << c.error.display();
    EXPECT_EQ(events[0].target, "app_share::failure");
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(events[0].field("message"), "send failed");
    EXPECT_EQ(events[0].field("error"), c.error.display());
    EXPECT_EQ(events[0].field("transfer_id"), kTransferText);
  }
}

}  // namespace
}  // namespace orb::share
