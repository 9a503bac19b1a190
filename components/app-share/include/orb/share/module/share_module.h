// The file-sharing service module, registered under "share". It is built during the
// service start, before the runtime, because the runtime advertises its transfer port:
// construction opens share.db, builds the transfer manager (with transfer_state.db) and
// binds the transfer listener (TCP, and the QUIC endpoint on the same port number where
// a pair can be had); it fails only when no TCP listener can be bound or one of its
// stores cannot be opened, and the service cannot start then. Dropping the last handle
// of the module closes the listeners and frees the ports.
//
// The module keeps the tables of every transfer in hand (transfer_tables.h), answers the
// clients' share requests through the IPC request "module" (share_requests.h), records
// every transfer's outcome (transfer_outcome.h) and lists running transfers and waiting
// offers in every snapshot. Its start, run once, closes the history rows a crash left
// open, installs the diagnosis context of failures and removes the staged texts an
// earlier run left behind.
#pragma once

#include "orb/mesh/connection/quic_exchange.h"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/identity/device_identity.h"
#include "orb/proto/ipc_records.h"
#include "orb/proto/ipc_response.h"
#include "orb/proto/json_value.h"
#include "orb/runtime/runtime_hooks.h"
#include "orb/runtime/service_module.h"
#include "orb/runtime/set_once.h"
#include "orb/share/quic/quic_transfer_endpoint.h"
#include "orb/share/module/share_account.h"
#include "orb/share/core/share_config.h"
#include "orb/share/core/share_error.h"
#include "orb/share/receive/tcp_transfer_listener.h"
#include "orb/share/send/transfer_manager.h"
#include "orb/share/receive/transfer_port_pair.h"
#include "orb/share/module/transfer_tables.h"

namespace orb::share {

class ShareModule final : public runtime::ServiceModule, public runtime::ReportIdSink {
 public:
  ShareModule(const ShareModule&) = delete;
  ShareModule& operator=(const ShareModule&) = delete;
  ~ShareModule() override;

  // "share"
  std::string_view name() const override;
  // The IpcResponse answering one share request: "invalid share request: {reason}" for a
  // payload that is not one, else the request's own reply (share_requests.h).
  boost::asio::awaitable<proto::IpcResponse> handle(
      proto::JsonValue payload, const std::shared_ptr<runtime::Runtime>& runtime) override;
  // Runs once per process; a second call ends the process ("ShareModule::start called
  // once").
  boost::asio::awaitable<void> start(std::shared_ptr<runtime::ServiceModule> self,
                                     std::shared_ptr<runtime::Runtime> runtime) override;
  // Module "share" with the ShareSnapshot of the running and offered transfers.
  boost::asio::awaitable<std::optional<proto::ModuleSnapshot>> snapshot(
      const std::shared_ptr<runtime::Runtime>& runtime) override;

  // Stores the id of a failure report with the failed transfer's history row.
  void report_id(const proto::Uuid& transfer_id, std::string_view sink_name,
                 std::string_view report_id) override;

  const ShareConfig& config() const { return manager_->config(); }
  TransferManager& manager() const { return *manager_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const ShareTables& tables() const { return tables_; }
  // The runtime the start was given; none before.
  std::shared_ptr<runtime::Runtime> runtime() const;
  // The account service as trust and the contact suggestion ask it, through the
  // runtime the start was given (no token before the start).
  ShareAccount& account() const { return *account_; }
  // The same, for the tasks that outlive a request: the routing hosts and the accept.
  const std::shared_ptr<ShareAccount>& account_handle() const { return account_; }
  // The TCP transfer listener's port; none once the start has taken the listener.
  std::optional<std::uint16_t> listener_port() const;
  // The port the transfer listener was bound to, also once the incoming task owns it.
  std::uint16_t bound_port() const { return listener_port_; }

 private:
  friend tl::expected<std::shared_ptr<ShareModule>, ShareError> share_module_new(
      const identity::DeviceIdentity&, ShareConfig, const std::filesystem::path&,
      const boost::asio::any_io_executor&, std::optional<TransferPortBinder>);

  // Registers "share_incoming" and starts it over the listener the start took.
  void share_spawn_incoming(const std::shared_ptr<runtime::Runtime>& runtime);

  ShareModule(std::shared_ptr<TransferManager> manager, std::filesystem::path data_dir,
              ShareTables tables, TcpTransferListener listener, std::uint16_t listener_port,
              std::shared_ptr<const QuicTransferEndpoint> quic_endpoint);

  const std::shared_ptr<TransferManager> manager_;
  const std::filesystem::path data_dir_;
  const ShareTables tables_;
  runtime::SetOnce<std::weak_ptr<runtime::Runtime>> runtime_;
  std::shared_ptr<ShareAccount> account_;

  mutable std::mutex listener_mutex_;
  std::optional<TcpTransferListener> listener_;
  // The listener the start took, until the incoming task owns it.
  std::optional<TcpTransferListener> taken_listener_;
  std::uint16_t listener_port_;
  std::shared_ptr<const QuicTransferEndpoint> quic_endpoint_;
  // What the candidate exchange's endpoints accept, drained beside the endpoint's own.
  std::shared_ptr<rt::QueueReceiver<mesh::AcceptedPeer>> punched_;
};

// Builds the module for this device: the configuration (the defaults with `save_dir` as
// the save folder), share.db and the transfer manager over `data_dir`, and the transfer
// port pair, logging "listening for incoming transfers". Records the process's QUIC
// listener port when a QUIC endpoint shares the transfer port and clears it otherwise.
// The QUIC endpoint runs on a strand of `executor`. `binder` is for tests; the system's
// (transfer_port_binder) otherwise.
// The candidate exchange's timings: the defaults, with the configuration's test warm
// tick and retire grace where it has them.
mesh::QuicExchangeTimings share_exchange_timings(const ShareConfig& config);

tl::expected<std::shared_ptr<ShareModule>, ShareError> share_module_new(
    const identity::DeviceIdentity& identity, const std::filesystem::path& save_dir,
    const std::filesystem::path& data_dir, const boost::asio::any_io_executor& executor,
    std::optional<TransferPortBinder> binder = std::nullopt);
// The same over a whole configuration (its save_dir the save folder), as the service's
// start builds it with the test timings it read.
tl::expected<std::shared_ptr<ShareModule>, ShareError> share_module_new(
    const identity::DeviceIdentity& identity, ShareConfig config,
    const std::filesystem::path& data_dir, const boost::asio::any_io_executor& executor,
    std::optional<TransferPortBinder> binder = std::nullopt);

// The device's transfer port, none when the module has no listener.
std::optional<std::uint16_t> share_listener_port(const ShareModule& module);

// Whether QUIC answers on the module's transfer port (its QUIC listener is bound there);
// the runtime advertises it and says it in every registration.
bool share_quic_on_transfer_port(const ShareModule& module);

// Closes every history row still 'sending' or 'pending' as 'failed' with one
// "subsystem.process_crashed" record stamped `now`: INFO "marked interrupted transfers
// as failed on startup" with the count when rows changed, WARN "failed to mark
// interrupted transfers on startup" when the statement fails, nothing otherwise.
void share_mark_interrupted_transfers(
    SharedHistoryStore& store,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The start-up sweep of the save folder: every partial there that no checkpoint row of
// `store` names and no running receive holds is removed (INFO "removed partial files no
// transfer can resume" with the count); when the rows cannot be read all are kept (WARN
// "could not read checkpoints; partial files are kept").
boost::asio::awaitable<void> share_remove_orphan_partials(runtime::Runtime& runtime,
                                                         ResumeStateStore store,
                                                         std::filesystem::path save_dir);

// Starts, on the runtime, the outgoing transfer watcher of a transfer just entered into
// the module's tables.
void share_spawn_transfer_watcher(const ShareModule& module, runtime::Runtime& runtime,
                                  proto::Uuid transfer_id, ProgressReceiver progress);

}  // namespace orb::share
