/*
 * Opens the resume store before the manager is built and shuts it down when the manager is
 * destroyed, with a mutex around the QUIC endpoint slot.
 */
#include "share_subsystem_standins.h"

namespace orb::share {

TransferManager::~TransferManager() {
  resume_state_shutdown(resume_state_);
}

bool TransferManager::set_quic_endpoint(std::shared_ptr<QuicEndpoint> endpoint) {
  std::lock_guard lock(mutex_);
  // Only a non-null endpoint fills the slot: storing null returns true and leaves it open for a
  // later call.
  if (quic_endpoint_) return false;
  quic_endpoint_ = std::move(endpoint);
  return true;
}

std::shared_ptr<QuicEndpoint> TransferManager::quic_endpoint() const {
  std::lock_guard lock(mutex_);
  return quic_endpoint_;
}

tl::expected<std::shared_ptr<TransferManager>, ShareError> transfer_manager_new(
    const identity::DeviceIdentity& identity, const TransferSettings& settings,
    const std::filesystem::path& data_dir) {
  auto resume_state = resume_state_open(data_dir / kTransferStateDbFileName);
  if (!resume_state) return tl::make_unexpected(std::move(resume_state.error()));
  return std::make_shared<TransferManager>(identity, settings, data_dir, std::move(*resume_state));
}

}  // namespace orb::share
