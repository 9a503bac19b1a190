/*
 * Puts the share module together and answers its requests. The factory binds the ports, opens the
 * manager with its resume store, installs the QUIC endpoint if one was bound, opens the history
 * and only then builds the module, so a failing step returns its error and no module exists.
 * Afterwards, requests are decoded and refused, and start does no more than guard against a second
 * call. The listener and the history each have a mutex of their own, since they are used
 * independently.
 */
#include "orb/share/share_module.h"

#include <cstdlib>
#include <string>

#include "orb/log/log.h"
#include "orb/proto/ipc_decode.h"
#include "orb/proto/ipc_response.h"
#include "orb/proto/share_messages.h"
#include "orb/proto/transfer_records.h"
#include "orb/share/history_store.h"
#include "share_subsystem_standins.h"
#include "socket_address.h"

namespace orb::share {
namespace {

constexpr std::string_view kManagerTarget = "app_share::manager";

// What a well-formed share request gets while this device has no transfer engine:
// every command is refused as a plain error. The transfer engine replaces this with
// the real handling of each command.
proto::IpcResponse answer_without_transfer_engine(const proto::ShareRequest&) {
  return proto::ipc_error_response("not supported");
}

}  // namespace

ShareModule::ShareModule(TransferSettings settings, std::shared_ptr<TransferManager> manager,
                         TcpTransferListener listener, std::uint16_t listener_port,
                         std::shared_ptr<QuicEndpoint> quic_endpoint,
                         std::unique_ptr<HistoryStore> history)
    : settings_(std::move(settings)),
      manager_(std::move(manager)),
      history_(std::move(history)),
      listener_(std::move(listener)),
      listener_port_(listener_port),
      quic_endpoint_(std::move(quic_endpoint)) {}

ShareModule::~ShareModule() = default;

std::string_view ShareModule::name() const {
  return proto::kShareModuleName;
}

// Both outcomes are returned as ordinary response values: a payload that does not decode gets the
// decoder's message, and one that does gets the fixed refusal.
boost::asio::awaitable<proto::JsonValue> ShareModule::handle(
    proto::JsonValue payload, const std::shared_ptr<runtime::Runtime>&) {
  auto request = proto::share_request_from_value(payload);
  if (!request) {
    co_return proto::ipc_response_to_value(
        proto::ipc_error_response("invalid share request: " + request.error().display()));
  }
  co_return proto::ipc_response_to_value(answer_without_transfer_engine(*request));
}

boost::asio::awaitable<void> ShareModule::start(std::shared_ptr<runtime::ServiceModule>,
                                                std::shared_ptr<runtime::Runtime>) {
  // exchange sets the flag and returns the old value in one atomic step, so of two callers
  // arriving together only one can see false and go on.
  if (started_.exchange(true)) {
    // The run sequence starts each module once; a second start would run the
    // listeners twice over the same sockets.
    log::error(kManagerTarget, "share module started twice");
    std::abort();
  }
  co_return;
}

boost::asio::awaitable<std::optional<proto::ModuleSnapshot>> ShareModule::snapshot(
    const std::shared_ptr<runtime::Runtime>&) {
  // No transfer runs and no offer waits before the transfer engine exists.
  co_return proto::ModuleSnapshot{std::string(proto::kShareModuleName),
                                  proto::share_snapshot_to_value(proto::ShareSnapshot{})};
}

std::optional<std::uint16_t> ShareModule::listener_port() const {
  // The port number stays in listener_port_ regardless, so the listener itself decides the answer:
  // without one the result is empty, not a stale port.
  std::lock_guard lock(listener_mutex_);
  if (!listener_) return std::nullopt;
  return listener_port_;
}

tl::expected<std::shared_ptr<ShareModule>, ShareError> share_module_new(
    const identity::DeviceIdentity& identity, const std::filesystem::path& save_dir,
    const std::filesystem::path& data_dir, const TransferPortBinder& binder) {
  TransferSettings settings = transfer_settings_with_save_dir(save_dir);

  auto pair = transfer_port_pair_bind(settings, binder);
  if (!pair) {
    return tl::make_unexpected(ShareError::io(proto::io_error_from_error_code(pair.error())));
  }
  // The address is read back from the bound socket. Its port is the one the module later reports
  // and, when QUIC is bound, also the one registered as the QUIC port.
  const auto address = pair->tcp.local_address();
  if (!address) {
    return tl::make_unexpected(ShareError::io(proto::io_error_from_error_code(address.error())));
  }

  // After the ports: a service that cannot listen must not have started a writer thread.
  auto manager = transfer_manager_new(identity, settings, data_dir);
  if (!manager) return tl::make_unexpected(manager.error());

  std::shared_ptr<QuicEndpoint> quic_endpoint;
  // QUIC is optional: when the pair holds no QUIC socket, construction continues with TCP alone.
  // The other branch clears the port, so a number set by an earlier call does not linger.
  if (pair->quic) {
    quic_endpoint = std::make_shared<QuicEndpoint>(std::move(*pair->quic));
    quic_listener_port_set(address->port());
    (*manager)->set_quic_endpoint(quic_endpoint);
  } else {
    quic_listener_port_clear();
  }
  const std::string address_text = socket_address_text(*address);
  log::info(kManagerTarget, "listening for incoming transfers",
            {{"addr", address_text},
             {"recv_buffer", settings.receive_buffer_size},
             {"quic", quic_endpoint != nullptr}});

  // If this fails, the local manager pointer is released on return, and the manager's destructor
  // shuts down the resume store opened above.
  auto history = history_store_open(data_dir);
  if (!history) return tl::make_unexpected(history.error());

  // settings is moved only at this point because the log line above still reads the buffer size
  // from it. The manager received its settings earlier, in transfer_manager_new.
  return std::shared_ptr<ShareModule>(new ShareModule(
      std::move(settings), std::move(*manager), std::move(pair->tcp), address->port(),
      std::move(quic_endpoint), std::make_unique<HistoryStore>(std::move(*history))));
}

std::optional<std::uint16_t> share_listener_port(const ShareModule& module) {
  return module.listener_port();
}

// Attaches a report id to the transfer's history row. The lock is held for the whole store call,
// so concurrent reports go through one at a time. A failure is logged and not returned, so the
// caller cannot tell that the id was not saved.
void ShareModule::report_id(const proto::Uuid& transfer_id, std::string_view sink_name,
                            std::string_view report_id) {
  std::lock_guard lock(history_mutex_);
  const std::string id = proto::uuid_to_string(transfer_id);
  if (auto appended = history_add_report_id(*history_, id, sink_name, report_id); !appended) {
    log::warn("app_share::manager", "failed to correlate report id onto history row",
              {{"error", appended.error().display()}, {"transfer_id", id}});
  }
}

}  // namespace orb::share
