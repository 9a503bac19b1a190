#include "share_subsystem_standins.h"

namespace orb::share {

bool TransferManager::set_quic_endpoint(std::shared_ptr<QuicEndpoint> endpoint) {
  std::lock_guard lock(mutex_);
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
  return std::make_shared<TransferManager>(identity, settings, data_dir);
}

tl::expected<std::unique_ptr<HistoryStore>, ShareError> history_store_open(
    const std::filesystem::path& data_dir) {
  return std::make_unique<HistoryStore>(data_dir / "share.db");
}

tl::expected<void, std::string> HistoryStore::append_report_id(const proto::Uuid& transfer_id,
                                                              std::string_view, std::string_view) {
  return tl::unexpected("no history row for transfer " + proto::uuid_to_string(transfer_id));
}

}  // namespace orb::share
