// The attempt loop that both send tasks run: up to six connection efforts, the pause
// and back-off after an interruption, the failure record of a final error and the
// terminal sequence. What differs between the single-file and the multi-item task (its
// log texts, whether a promotion skips the back-off, the order of the terminal log and
// the clearing of the resume rows) is the policy; what each sends over a connection is
// its AttemptSender.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/mesh/connection/connect_peer.h"
#include "orb/proto/uuid.h"
#include "orb/rt/cancel_token.h"
#include "orb/rt/clock.h"
#include "orb/share/store/failure_store.h"
#include "orb/share/store/resume_state_store.h"
#include "orb/share/send/send_connector.h"
#include "orb/share/core/share_error.h"
#include "orb/share/core/share_failure.h"
#include "orb/share/core/transfer_progress.h"
#include "orb/share/core/log_targets.h"

namespace orb::share {

// What one attempt's send over its connection ended with.
struct AttemptSend {
  tl::expected<void, ShareError> result;
  bool over_quic = false;
  // The transport named in the record of a final failure; none: no transport.
  std::optional<std::string> failure_transport;
  // The transport label of a success.
  std::string success_label;
  // The error ends the transfer whatever its kind and the attempt, with this context.
  std::optional<TransferFailureContext> final_context;
};

class AttemptSender {
 public:
  virtual ~AttemptSender() = default;
  // One attempt over whichever connection the connector made. The task's hold on a QUIC
  // connection ends with this call, whatever the result.
  boost::asio::awaitable<AttemptSend> send(mesh::ConnectedPeer connection);
  // Before each connection effort: work of the attempt that needs no connection may
  // start here and go on while the connector dials.
  virtual boost::asio::awaitable<void> before_connect() { co_return; }

 protected:
  virtual boost::asio::awaitable<AttemptSend> over_stream(mesh::PeerConnection connection) = 0;
  virtual boost::asio::awaitable<AttemptSend> over_quic(
      std::shared_ptr<mesh::QuicConnection> connection, bool resumed) = 0;
};

// The QUIC half of an attempt: `batch` to the QUIC sender, its offer in the first flight
// when the connection resumed an earlier session.
boost::asio::awaitable<tl::expected<void, ShareError>> quic_send_attempt(
    QuicBatchSender& quic, std::shared_ptr<mesh::QuicConnection> connection, bool resumed,
    const QuicBatchInput& batch);

struct AttemptPolicy {
  std::string_view connect_failed;      // warn, each failed connection effort
  std::string_view quic_interrupted;    // warn, an interrupted QUIC send
  std::string_view stream_interrupted;  // warn, an interrupted byte-stream send
  // Info line of a byte-stream Promote, which then reconnects without a back-off; none:
  // a Promote is an interruption like any other.
  std::optional<std::string_view> promoting;
  std::string_view terminal_message;  // log_share_error's message
  // The resume rows are cleared before log_share_error (else after it).
  bool clear_rows_first = false;
};

struct AttemptLoop {
  proto::Uuid transfer_id;
  // Refreshed from `targets` before every attempt after the first.
  SendTarget* target = nullptr;
  SendTargetSource* targets = nullptr;  // null: the target stays as it started
  ProgressSender* progress = nullptr;
  rt::CancelToken cancel;
  FailureStore* failures = nullptr;
  const ResumeStateStore* resume_store = nullptr;
  SendConnector* connector = nullptr;
  rt::Clock* clock = nullptr;
};

// The label of the transport that carried a successful send; none once the transfer
// has ended by a final error (its record stored, its terminal value published).
boost::asio::awaitable<std::optional<std::string>> run_send_attempts(const AttemptPolicy& policy,
                                                                     const AttemptLoop& loop,
                                                                     AttemptSender& sender);

// The state of the KeyExchanging step: only the state of the current value changes.
void publish_key_exchanging(ProgressSender& progress);

}  // namespace orb::share
