// The file-sharing service module, registered under "share". It is built during the
// service start, before the runtime, because the runtime advertises its transfer port:
// construction binds the transfer listener (TCP, and the QUIC endpoint on the same port
// number where a pair can be had) and fails only when no TCP listener can be bound or
// one of its stores cannot be opened; the service cannot start then. The listeners are
// only bound here; dropping the last handle of the module closes them and frees the
// ports.
//
// Client requests reach it through the IPC request "module": a payload that is not a
// share request is answered with an error reply naming the decoder's complaint.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/identity/device_identity.h"
#include "orb/proto/ipc_records.h"
#include "orb/proto/json_value.h"
#include "orb/runtime/runtime_hooks.h"
#include "orb/runtime/service_module.h"
#include "orb/share/quic_endpoint_standin.h"
#include "orb/share/share_error.h"
#include "orb/share/tcp_transfer_listener.h"
#include "orb/share/transfer_port_pair.h"
#include "orb/share/transfer_settings.h"

namespace orb::share {

class TransferManager;
class HistoryStore;

class ShareModule final : public runtime::ServiceModule, public runtime::ReportIdSink {
 public:
  ShareModule(const ShareModule&) = delete;
  ShareModule& operator=(const ShareModule&) = delete;
  ~ShareModule() override;

  // "share"
  std::string_view name() const override;
  // The IpcResponse answering one share request, as a JSON value.
  boost::asio::awaitable<proto::JsonValue> handle(
      proto::JsonValue payload, const std::shared_ptr<runtime::Runtime>& runtime) override;
  // Runs once per process; a second call ends the process.
  boost::asio::awaitable<void> start(std::shared_ptr<runtime::ServiceModule> self,
                                     std::shared_ptr<runtime::Runtime> runtime) override;
  // Module "share" with the ShareSnapshot of the running and offered transfers.
  boost::asio::awaitable<std::optional<proto::ModuleSnapshot>> snapshot(
      const std::shared_ptr<runtime::Runtime>& runtime) override;

  // Stores the id of a failure report with the failed transfer's history row.
  void report_id(const proto::Uuid& transfer_id, std::string_view sink_name,
                 std::string_view report_id) override;

  const TransferSettings& settings() const { return settings_; }
  // The TCP transfer listener's port; none once the module holds no listener.
  std::optional<std::uint16_t> listener_port() const;

 private:
  friend tl::expected<std::shared_ptr<ShareModule>, ShareError> share_module_new(
      const identity::DeviceIdentity&, const std::filesystem::path&, const std::filesystem::path&,
      const TransferPortBinder&);

  ShareModule(TransferSettings settings, std::shared_ptr<TransferManager> manager,
              TcpTransferListener listener, std::uint16_t listener_port,
              std::shared_ptr<QuicEndpoint> quic_endpoint, std::unique_ptr<HistoryStore> history);

  const TransferSettings settings_;
  const std::shared_ptr<TransferManager> manager_;
  std::mutex history_mutex_;
  const std::unique_ptr<HistoryStore> history_;
  std::atomic<bool> started_{false};

  mutable std::mutex listener_mutex_;
  std::optional<TcpTransferListener> listener_;
  std::uint16_t listener_port_;
  std::shared_ptr<QuicEndpoint> quic_endpoint_;
};

// Builds the module for this device: the transfer settings (the defaults with
// `save_dir` as the save folder), the transfer manager and history store over
// `data_dir`, and the transfer port pair, logging "listening for incoming transfers".
// Records the process's QUIC listener port when a QUIC endpoint shares the transfer
// port and clears it otherwise. `binder` is for tests.
tl::expected<std::shared_ptr<ShareModule>, ShareError> share_module_new(
    const identity::DeviceIdentity& identity, const std::filesystem::path& save_dir,
    const std::filesystem::path& data_dir, const TransferPortBinder& binder = {});

// The device's transfer port, none when the module has no listener.
std::optional<std::uint16_t> share_listener_port(const ShareModule& module);

}  // namespace orb::share
