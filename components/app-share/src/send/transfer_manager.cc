/*
 * Builds the state that sends share and the channels each transfer gets. The manager owns the
 * resume store from construction to destruction, while the QUIC endpoint, the exchange and the
 * send engines arrive later through setters that accept a value once. One mutex guards these slots
 * and the getters return copies, so callers work on them without holding the lock. The coroutine
 * at the end merges stored checkpoints into a paused progress value.
 */
#include "orb/share/send/transfer_manager.h"

#include <algorithm>

namespace orb::share {

TransferManager::~TransferManager() {
  // The destructor body runs before the members are destroyed, so the store still exists while it
  // is shut down.
  resume_state_shutdown(resume_store_);
}

bool TransferManager::set_quic_endpoint(std::shared_ptr<const QuicTransferEndpoint> endpoint) {
  std::lock_guard lock(mutex_);
  if (quic_endpoint_) return false;
  quic_endpoint_ = std::move(endpoint);
  return true;
}

std::shared_ptr<const QuicTransferEndpoint> TransferManager::quic_endpoint() const {
  std::lock_guard lock(mutex_);
  return quic_endpoint_;
}

bool TransferManager::set_quic_exchange(std::shared_ptr<mesh::CandidateExchange> exchange) {
  std::lock_guard lock(mutex_);
  if (quic_exchange_) return false;
  quic_exchange_ = std::move(exchange);
  return true;
}

std::shared_ptr<mesh::CandidateExchange> TransferManager::quic_exchange() const {
  std::lock_guard lock(mutex_);
  return quic_exchange_;
}

bool TransferManager::set_send_engines(mesh::ConnectionStages stages, SendEngines engines) {
  std::lock_guard lock(mutex_);
  // Stages and engines are stored under one lock hold, so testing engines_ covers both, and a
  // refused call leaves the earlier pair untouched.
  if (engines_) return false;
  stages_ = std::move(stages);
  engines_ = std::move(engines);
  return true;
}

mesh::ConnectionStages TransferManager::connection_stages() const {
  std::lock_guard lock(mutex_);
  return stages_;
}

std::optional<SendEngines> TransferManager::send_engines() const {
  std::lock_guard lock(mutex_);
  return engines_;
}

tl::expected<std::shared_ptr<TransferManager>, ShareError> transfer_manager_new(
    TransportContext transport_context, ShareConfig config, const std::filesystem::path& data_dir) {
  auto resume_store = resume_state_open(data_dir / kTransferStateDbFileName);
  if (!resume_store) return tl::make_unexpected(std::move(resume_store.error()));
  return std::make_shared<TransferManager>(
      std::make_shared<const TransportContext>(std::move(transport_context)), std::move(config),
      std::move(*resume_store), std::make_shared<FailureStore>(),
      std::make_shared<TransferPerfTable>());
}

TransferChannels transfer_channels_new(const proto::Uuid& transfer_id, std::uint64_t total_bytes) {
  ProgressSender progress(transfer_progress_initial(transfer_id, total_bytes));
  // Subscribing has to come before the return, which moves the sender away.
  auto receiver = progress.subscribe();
  return TransferChannels{std::move(progress), std::move(receiver), rt::CancelToken()};
}

boost::asio::awaitable<void> sender_transfer_notify(ProgressSender& progress,
                                                    const ResumeStateStore& resume_store,
                                                    proto::Uuid transfer_id) {
  TransferProgress paused = progress.value();
  const auto newest = co_await resume_state_latest_for_transfer(resume_store, transfer_id);
  if (newest && *newest) {
    const ResumeCheckpoint& row = **newest;
    // Taking the larger value keeps a checkpoint that lags behind live progress from lowering the
    // counts.
    paused.bytes_transferred = std::max(paused.bytes_transferred, row.bytes_confirmed);
    // Rounds up so a partial last chunk counts: 10 confirmed bytes with chunk size 4 give 10 / 4 +
    // 1 = 3. A zero chunk size would divide by zero, so chunks_acked then stays as it was.
    if (row.chunk_size != 0) {
      const std::uint64_t confirmed_chunks =
          row.bytes_confirmed / row.chunk_size + (row.bytes_confirmed % row.chunk_size != 0);
      paused.chunks_acked = std::max(paused.chunks_acked, confirmed_chunks);
    }
  }
  paused.state = {proto::TransferState::Kind::Paused, {}};
  paused.remaining = std::chrono::nanoseconds::zero();
  paused.transfer_id = transfer_id;
  paused.speed_bps = 0;
  progress.send(std::move(paused));
}

}  // namespace orb::share
