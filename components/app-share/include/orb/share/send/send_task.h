// The send task: carries one file to one chosen device, from the first connection
// attempt to the final outcome. Up to six attempts, each one connection effort of the
// connector: a QUIC connection goes to the QUIC sender, a byte stream (TCP, the radio
// proxy, a WebRTC data channel) gets the application-layer handshake and the stream
// sender session. An interrupted transfer (Io, ConnectionLost, Promote) pauses, waits
// the back-off (none after a promotion) and reconnects under the same transfer id, so
// the receiver and the resume rows let it continue where it stopped; a WebRTC transfer
// moves to a direct path once the prober finds one.
//
// Nothing is returned to a caller. The outcome is visible through the progress channel
// (the final Failed, Rejected or Cancelled is published last, after the transfer's
// failure record is in the failure store; Completed comes from the session), the
// failure store (one record per failed transfer, the first stored wins), the
// performance table (one record per non-empty successful send), the resume store (the
// transfer's rows are cleared when it fails) and the log (target app_share::manager).
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "orb/proto/transfer_records.h"
#include "orb/proto/uuid.h"
#include "orb/rt/cancel_token.h"
#include "orb/rt/clock.h"
#include "orb/share/store/failure_store.h"
#include "orb/share/store/resume_state_store.h"
#include "orb/share/send/send_connector.h"
#include "orb/share/core/share_config.h"
#include "orb/share/send/transfer_manager.h"
#include "orb/share/store/transfer_perf_table.h"
#include "orb/share/core/transfer_progress.h"

namespace orb::share {

inline constexpr std::uint32_t kSendAttempts = 6;

// Everything the task owns for its life, as the start of a send makes it.
struct SendSingleTaskInput {
  proto::Uuid transfer_id;
  std::filesystem::path file_path;
  ShareConfig config;
  SendTarget target;
  ProgressSender progress;
  rt::CancelToken cancel;
  // The offers' send nonce: the receiver names the transfer sender id XOR nonce.
  std::array<std::uint8_t, 16> send_nonce{};
  // Monotonic, on the engines' clock; wall_ms and wall_mbps count from it.
  rt::Clock::time_point started_at;
  std::shared_ptr<FailureStore> failures;
  std::shared_ptr<TransferPerfTable> perf_table;
  ResumeStateStore resume_store;
  // This device's identity: its id and name go into the offers, its key into the
  // handshake.
  std::shared_ptr<const TransportContext> transport_context;
  // Every byte the task's connections put on the wire for this transfer.
  std::shared_ptr<std::atomic<std::uint64_t>> wire_bytes;
  SendEngines engines;
};

boost::asio::awaitable<void> send_single_task(SendSingleTaskInput input);

// The wait after attempt n: min(500 ms * 2^(n - 1), 8 s), n = 0 counting as 1.
rt::Clock::duration reconnect_backoff_delay(std::uint32_t attempt);
// Waits the delay of `attempt` on `clock`, or until `cancel` is set (looked at first);
// says nothing about which ended it.
boost::asio::awaitable<void> reconnect_backoff(std::uint32_t attempt, const rt::CancelToken& cancel,
                                               rt::Clock& clock);

// The failure phase of the latest progress state: WaitingForAccept awaiting_accept,
// KeyExchanging handshake, Transferring, Paused and Verifying transferring, every other
// none.
std::optional<proto::FailurePhase> send_failure_phase(const proto::TransferState& state);

}  // namespace orb::share
