/*
 * Starts single-file and batch sends as background tasks and hands the caller the means to follow
 * them. Each start creates a transfer id, channels and a nonce, then spawns one of two coroutines:
 * the real send when the target has an expected key, or a refusal that records and publishes a
 * failure. The progress sender moves into the task, while the receiver and the cancel token go
 * back to the caller with the abort handle. Send engines come from the manager when it has them
 * and are otherwise built for that send.
 */
#include "orb/share/send/transfer_start.h"

#include <sodium.h>

#include <array>
#include <utility>

#include "orb/crypto/sodium_init.h"
#include "orb/log/log.h"
#include "orb/rt/task_handle.h"
#include "orb/runtime/runtime.h"
#include "orb/share/core/share_failure.h"
#include "orb/share/quic/quic_batch_send.h"
#include "orb/share/send/batch_task.h"
#include "orb/share/send/promotion_probe.h"
#include "orb/share/send/send_task.h"
#include "orb/share/core/log_targets.h"

namespace orb::share {
namespace {

// libsodium has to be initialized before its random generator is used, hence the call ahead of
// randombytes_buf. The nonce is drawn anew for each transfer.
std::array<std::uint8_t, 16> fresh_send_nonce() {
  crypto::ensure_sodium();
  std::array<std::uint8_t, 16> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  return nonce;
}

// Ends with the runtime like every other task of it, and can be aborted on its own. Runs
// on a lane of its own when the runtime has lanes, its connection with it.
TransferAbortHandle spawn_transfer_task(runtime::Runtime& runtime,
                                        boost::asio::awaitable<void> body) {
  return rt::spawn(runtime::runtime_connection_executor(runtime),
                   runtime::run_until_cancelled(runtime.shutdown, std::move(body)));
}

// Holds a transfer's parts until its task is spawned. The task then takes some of them by move,
// and the rest go into the StartedTransfer.
struct NewTransfer {
  proto::Uuid transfer_id;
  TransferChannels channels;
  std::array<std::uint8_t, 16> send_nonce{};
};

// The same id goes into the struct and into the initial progress value, so what a receiver reads
// matches the id the caller gets.
NewTransfer new_transfer(std::uint64_t total_bytes) {
  const proto::Uuid id = proto::uuid_new_v4();
  return NewTransfer{id, transfer_channels_new(id, total_bytes), fresh_send_nonce()};
}

// Runs after channels.progress has been moved into the task, so it may read only the members that
// were left in place: the receiver, the id and the cancel token.
StartedTransfer started(NewTransfer& transfer, TransferAbortHandle task) {
  return StartedTransfer{transfer.channels.receiver, transfer.transfer_id, std::move(task),
                         transfer.channels.cancel};
}

// The engines the module's start built, or (a module not started on a runtime) the
// connection strategy without any stage but TCP.
SendEngines engines_of(const TransferManager& manager, const runtime::Runtime& runtime) {
  // send_engines() returns its own copy, so moving out of it does not empty the manager's slot.
  if (auto engines = manager.send_engines()) return std::move(*engines);
  return send_engines_new(manager, runtime, {});
}

}  // namespace

// Without a QUIC endpoint in the manager, engines.quic keeps its default value and only the
// connector carries the given stages. A null zero_rtt is allowed and is replaced by a fresh
// memory. The endpoint is read once here, so one set on the manager later does not reach engines
// already built.
SendEngines send_engines_new(const TransferManager& manager, const runtime::Runtime& runtime,
                             mesh::ConnectionStages stages,
                             std::shared_ptr<mesh::QuicZeroRttMemory> zero_rtt) {
  mesh::PeerKey identity_key;
  const auto key = manager.identity().public_key();
  // std::copy does not check the destination's size, so PeerKey must be at least as long as the
  // public key.
  std::copy(key.begin(), key.end(), identity_key.begin());
  const ShareConfig& config = manager.config();
  mesh::SocketBufferSizes buffers{static_cast<std::size_t>(config.send_buffer_size),
                                  static_cast<std::size_t>(config.receive_buffer_size)};
  SendEngines engines;
  engines.connector = mesh_send_connector_new(identity_key, buffers, runtime.clock, std::move(stages));
  engines.clock = runtime.clock;
  engines.blocking = runtime.blocking_pool;
  // As spawn_transfer_task places the send.
  engines.own_thread = runtime::runtime_connections_on_lanes(runtime);
  // Only a send that fell back to a WebRTC data channel starts the probe.
  engines.prober = promotion_prober_new(runtime.clock);
  if (const auto endpoint = manager.quic_endpoint()) {
    QuicSendEnvironment environment;
    environment.device_id = manager.identity().id;
    environment.device_name = manager.identity().display_name;
    environment.own_key = identity_key;
    // Without a QUIC stage nothing dials with 0-RTT, so nothing reads this memory.
    environment.zero_rtt =
        zero_rtt ? std::move(zero_rtt) : std::make_shared<mesh::QuicZeroRttMemory>();
    // The environment gets plain pointers to the pool and the clock, which keep neither alive;
    // engines.blocking and engines.clock are set from the runtime's own members instead.
    environment.blocking = runtime.blocking_pool.get();
    environment.clock = runtime.clock.get();
    engines.quic = quic_batch_sender_new(*endpoint, std::move(environment));
  }
  return engines;
}

// Takes its arguments by value because the coroutine goes on running after the function that
// spawned it has returned.
boost::asio::awaitable<void> share_refuse_unpinned_send(ProgressSender progress,
                                                        std::shared_ptr<FailureStore> failures,
                                                        proto::Uuid transfer_id) {
  log::warn(kManagerLogTarget, "the chosen device has no known key; not sending unpinned",
            {{"transfer_id", proto::uuid_to_string(transfer_id)}});
  const ShareError error = ShareError::recipient_mismatch();
  TransferFailureContext context;
  context.direction = proto::FailureDirection::Send;
  context.bytes_at_failure = 0;
  // The failure is stored before the Failed state is published, so whoever reacts to that state
  // can already look the record up. No peer device id is passed, so the diagnosis is made without
  // one.
  co_await failure_store_record(*failures, transfer_id,
                                failure_record_from_share_error(error, context), std::nullopt);
  log_share_error(error, transfer_id, "send failed");
  // Starts from the current value so that the id and the byte counts survive; only the state, the
  // speed and the remaining time change.
  TransferProgress failed = progress.value();
  failed.state = {proto::TransferState::Kind::Failed, error.display()};
  failed.speed_bps = 0;
  failed.remaining = std::chrono::nanoseconds::zero();
  progress.send(std::move(failed));
}

StartedTransfer manager_start_send(TransferManager& manager, runtime::Runtime& runtime,
                                   std::filesystem::path file, SendTarget target) {
  // The file's size is not read here, so progress starts with a total of 0.
  NewTransfer transfer = new_transfer(0);
  std::optional<TransferAbortHandle> task;
  // A missing key is not reported through the return value: the caller still gets a normal
  // StartedTransfer and learns of the refusal from the progress receiver. No engines are built on
  // this path.
  if (!target.expected_key) {
    task = spawn_transfer_task(
        runtime, share_refuse_unpinned_send(std::move(transfer.channels.progress),
                                            manager.failures(), transfer.transfer_id));
  } else {
    // The cancel token is copied, not moved, because started() reads it again below. The file, the
    // target and the progress sender are moved and must not be used after this.
    SendSingleTaskInput input{transfer.transfer_id,
                              std::move(file),
                              manager.config(),
                              std::move(target),
                              std::move(transfer.channels.progress),
                              transfer.channels.cancel,
                              transfer.send_nonce,
                              runtime.clock->now(),
                              manager.failures(),
                              manager.perf_table(),
                              manager.resume_store(),
                              manager.transport_context(),
                              std::make_shared<std::atomic<std::uint64_t>>(0),
                              engines_of(manager, runtime)};
    task = spawn_transfer_task(runtime, send_single_task(std::move(input)));
  }
  log::info(kManagerLogTarget, "started send transfer with fallback",
            {{"transfer_id", proto::uuid_to_string(transfer.transfer_id)}});
  return started(transfer, std::move(*task));
}

StartedTransfer manager_start_batch(TransferManager& manager, runtime::Runtime& runtime,
                                    std::vector<SelectedFile> items, SendTarget target) {
  std::uint64_t total = 0;
  // The sum becomes the total in the first progress value: items of 100, 250 and 50 bytes start
  // the transfer at 400. An empty list gives 0.
  for (const auto& item : items)
    total += item.size;
  NewTransfer transfer = new_transfer(total);
  // Counted now because items may be moved into the task input before the log line needs the
  // number.
  const std::size_t count = items.size();
  std::optional<TransferAbortHandle> task;
  if (!target.expected_key) {
    task = spawn_transfer_task(
        runtime, share_refuse_unpinned_send(std::move(transfer.channels.progress),
                                            manager.failures(), transfer.transfer_id));
  } else {
    SendBatchTaskInput input{transfer.transfer_id,
                             std::move(items),
                             manager.config(),
                             std::move(target),
                             std::move(transfer.channels.progress),
                             transfer.channels.cancel,
                             transfer.send_nonce,
                             manager.failures(),
                             manager.resume_store(),
                             manager.transport_context(),
                             engines_of(manager, runtime)};
    task = spawn_transfer_task(runtime, send_batch_task(std::move(input)));
  }
  log::info(kManagerLogTarget, "started multi-item send with fallback",
            {{"transfer_id", proto::uuid_to_string(transfer.transfer_id)}, {"files", count}});
  return started(transfer, std::move(*task));
}

}  // namespace orb::share
