#include "orb/share/send/transfer_start.h"

#include <sodium.h>

#include <array>
#include <system_error>
#include <utility>

#include "orb/crypto/sodium_init.h"
#include "orb/log/log.h"
#include "orb/proto/share_messages.h"
#include "orb/proto/utf8.h"
#include "orb/rt/blocking.h"
#include "orb/rt/task_handle.h"
#include "orb/runtime/runtime.h"
#include "orb/runtime/telemetry_standin.h"
#include "orb/share/send/batch_task.h"
#include "orb/share/store/history_writers.h"
#include "orb/share/quic/quic_batch_send.h"
#include "orb/share/send/send_task.h"
#include "orb/share/core/share_failure.h"
#include "orb/share/module/share_module.h"
#include "orb/share/transfer/staging.h"
#include "orb/share/module/transfer_outcome.h"
#include "orb/share/module/transfer_retirement.h"
#include "orb/share/core/log_targets.h"

namespace orb::share {
namespace {

std::array<std::uint8_t, 16> fresh_send_nonce() {
  crypto::ensure_sodium();
  std::array<std::uint8_t, 16> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  return nonce;
}

proto::IpcResponse device_not_found(const proto::Uuid& device_id) {
  return proto::ipc_error_response("device " + proto::uuid_to_string(device_id) + " not found");
}

proto::IpcResponse transfer_started(const proto::Uuid& transfer_id) {
  return proto::share_response_to_module_response(
      proto::share_response::TransferStarted{transfer_id});
}

// Ends with the runtime like every other task of it, and can be aborted on its own.
TransferAbortHandle spawn_transfer_task(runtime::Runtime& runtime,
                                        boost::asio::awaitable<void> body) {
  return rt::spawn(runtime.executor,
                   runtime::run_until_cancelled(runtime.shutdown, std::move(body)));
}

struct NewTransfer {
  proto::Uuid transfer_id;
  TransferChannels channels;
  std::array<std::uint8_t, 16> send_nonce{};
};

NewTransfer new_transfer(std::uint64_t total_bytes) {
  const proto::Uuid id = proto::uuid_new_v4();
  return NewTransfer{id, transfer_channels_new(id, total_bytes), fresh_send_nonce()};
}

StartedTransfer started(NewTransfer& transfer, TransferAbortHandle task) {
  return StartedTransfer{transfer.channels.receiver, transfer.transfer_id, std::move(task),
                         transfer.channels.cancel};
}

// The file's length now, 0 when it cannot be read.
boost::asio::awaitable<std::uint64_t> current_file_size(runtime::Runtime& runtime,
                                                        std::filesystem::path file) {
  auto measure = [file = std::move(file)]() -> std::uint64_t {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    return error ? 0 : static_cast<std::uint64_t>(size);
  };
  auto size = co_await rt::run_blocking(*runtime.blocking_pool, std::move(measure));
  co_return size ? *size : 0;
}

// Follows the transfer to its end into events and the history row.
void start_outcome_recorder(ShareModule& module, const std::shared_ptr<runtime::Runtime>& runtime,
                            const StartedTransfer& transfer, const proto::Uuid& device_id) {
  const ShareTables& tables = module.tables();
  TransferEndInputs end{transfer.progress,
                        runtime->events,
                        tables.failures,
                        transfer.transfer_id,
                        tables.history_store,
                        runtime,
                        std::nullopt,
                        false,
                        device_id,
                        proto::FailureDirection::Send};
  runtime::runtime_spawn(*runtime, share_transfer_end(std::move(end)));
}

void remove_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  if (error) {
    log::warn(kShareModuleLogTarget, "could not remove a staged text",
              {{"error", error.message()}});
  }
}

boost::asio::awaitable<void> remove_staged_text_after(ProgressReceiver progress,
                                                      std::shared_ptr<runtime::Runtime> runtime,
                                                      std::filesystem::path folder) {
  co_await share_wait_until_terminal(progress);
  auto remove = [folder = std::move(folder)] { remove_folder(folder); };
  (void)co_await rt::run_blocking(*runtime->blocking_pool, std::move(remove));
}

// The engines this build drives a send with: the connection strategy over TCP (and
// QUIC once a dialer is set), the QUIC sender on the transfer endpoint when there is
// one, and no promotion probe yet.
SendEngines send_engines(const TransferManager& manager, const runtime::Runtime& runtime) {
  mesh::PeerKey identity_key;
  const auto key = manager.identity().public_key();
  std::copy(key.begin(), key.end(), identity_key.begin());
  const ShareConfig& config = manager.config();
  mesh::SocketBufferSizes buffers{static_cast<std::size_t>(config.send_buffer_size),
                                  static_cast<std::size_t>(config.receive_buffer_size)};
  SendEngines engines;
  engines.connector =
      mesh_send_connector_new(identity_key, buffers, runtime.clock, manager.quic_dialer());
  engines.clock = runtime.clock;
  engines.blocking = runtime.blocking_pool;
  if (const auto endpoint = manager.quic_endpoint()) {
    QuicSendEnvironment environment;
    environment.device_id = manager.identity().id;
    environment.device_name = manager.identity().display_name;
    environment.own_key = identity_key;
    environment.blocking = runtime.blocking_pool.get();
    environment.clock = runtime.clock.get();
    engines.quic = quic_batch_sender_new(*endpoint, std::move(environment));
  }
  return engines;
}

}  // namespace

boost::asio::awaitable<void> share_refuse_unpinned_send(ProgressSender progress,
                                                        std::shared_ptr<FailureStore> failures,
                                                        proto::Uuid transfer_id) {
  log::warn(kManagerLogTarget, "the chosen device has no known key; not sending unpinned",
            {{"transfer_id", proto::uuid_to_string(transfer_id)}});
  const ShareError error = ShareError::recipient_mismatch();
  TransferFailureContext context;
  context.direction = proto::FailureDirection::Send;
  context.bytes_at_failure = 0;
  co_await failure_store_record(*failures, transfer_id,
                                failure_record_from_share_error(error, context), std::nullopt);
  log_share_error(error, transfer_id, "send failed");
  TransferProgress failed = progress.value();
  failed.state = {proto::TransferState::Kind::Failed, error.display()};
  failed.speed_bps = 0;
  failed.remaining = std::chrono::nanoseconds::zero();
  progress.send(std::move(failed));
}

StartedTransfer manager_start_send(TransferManager& manager, runtime::Runtime& runtime,
                                   std::filesystem::path file, SendTarget target) {
  NewTransfer transfer = new_transfer(0);
  std::optional<TransferAbortHandle> task;
  if (!target.expected_key) {
    task = spawn_transfer_task(
        runtime, share_refuse_unpinned_send(std::move(transfer.channels.progress),
                                            manager.failures(), transfer.transfer_id));
  } else {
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
                              send_engines(manager, runtime)};
    task = spawn_transfer_task(runtime, send_single_task(std::move(input)));
  }
  log::info(kManagerLogTarget, "started send transfer with fallback",
            {{"transfer_id", proto::uuid_to_string(transfer.transfer_id)}});
  return started(transfer, std::move(*task));
}

StartedTransfer manager_start_batch(TransferManager& manager, runtime::Runtime& runtime,
                                    std::vector<SelectedFile> items, SendTarget target) {
  std::uint64_t total = 0;
  for (const auto& item : items)
    total += item.size;
  NewTransfer transfer = new_transfer(total);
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
                             send_engines(manager, runtime)};
    task = spawn_transfer_task(runtime, send_batch_task(std::move(input)));
  }
  log::info(kManagerLogTarget, "started multi-item send with fallback",
            {{"transfer_id", proto::uuid_to_string(transfer.transfer_id)}, {"files", count}});
  return started(transfer, std::move(*task));
}

boost::asio::awaitable<SendStart> share_send_file(ShareModule& module,
                                                  std::shared_ptr<runtime::Runtime> runtime,
                                                  proto::Uuid device_id, std::filesystem::path file,
                                                  std::optional<std::string> text_content) {
  TransferManager& manager = module.manager();
  const bool quic_engine = manager.quic_dialer() != nullptr;
  auto resolved = co_await share_resolve_send_target(runtime, device_id, quic_engine);
  if (!resolved) co_return SendStart{device_not_found(device_id), std::nullopt};

  StartedTransfer transfer =
      manager_start_send(manager, *runtime, file, std::move(resolved->target));
  const ShareTables& tables = module.tables();
  share_register_transfer(tables, transfer.transfer_id,
                          TransferEntry{transfer.progress, false, device_id, std::nullopt,
                                        transfer.task, transfer.cancel});

  const std::uint64_t file_size = co_await current_file_size(*runtime, file);
  share_history_begin(*tables.history_store, proto::uuid_to_string(transfer.transfer_id),
                      "outgoing", proto::uuid_to_string(device_id), resolved->display_name,
                      share_path_file_name(file), file_size, std::move(text_content));

  start_outcome_recorder(module, runtime, transfer, device_id);
  runtime::runtime_spawn(
      *runtime, share_record_send_transport(
                    transfer.progress, tables.perf_table, tables.history_store, runtime,
                    transfer.transfer_id, [](const TransferPerfRecord& figures) {
                      runtime::emit_transfer_performance(figures.transport, std::nullopt,
                                                         figures.total_bytes, figures.wall_ms,
                                                         figures.wall_mbps, figures.report_value);
                    }));
  share_spawn_transfer_watcher(module, *runtime, transfer.transfer_id, transfer.progress);
  co_return SendStart{transfer_started(transfer.transfer_id), transfer.progress};
}

boost::asio::awaitable<proto::IpcResponse> share_send_files(
    ShareModule& module, std::shared_ptr<runtime::Runtime> runtime, proto::Uuid device_id,
    std::vector<std::filesystem::path> files) {
  if (files.empty()) co_return proto::ipc_error_response("no files to send");
  auto expand = [files = std::move(files)] { return expand_selection_to_files(files); };
  auto expanded = co_await rt::run_blocking(*runtime->blocking_pool, std::move(expand));
  if (!expanded) co_return proto::ipc_error_response(expanded.error().display());
  if (!*expanded) co_return proto::ipc_error_response(expanded->error().display());
  std::vector<SelectedFile> items = std::move(**expanded);

  TransferManager& manager = module.manager();
  const bool quic_engine = manager.quic_dialer() != nullptr;
  auto resolved = co_await share_resolve_send_target(runtime, device_id, quic_engine);
  if (!resolved) co_return device_not_found(device_id);

  std::vector<std::uint64_t> sizes;
  sizes.reserve(items.size());
  std::uint64_t total = 0;
  for (const auto& item : items) {
    sizes.push_back(item.size);
    total += item.size;
  }
  std::string name;
  if (items.size() == 1) {
    const std::string& offered = items.front().relative_name;
    const auto slash = offered.rfind('/');
    name = slash == std::string::npos ? offered : offered.substr(slash + 1);
  } else {
    name = std::to_string(items.size()) + " files";
  }

  StartedTransfer transfer =
      manager_start_batch(manager, *runtime, std::move(items), std::move(resolved->target));
  const ShareTables& tables = module.tables();
  share_register_transfer(tables, transfer.transfer_id,
                          TransferEntry{transfer.progress, false, device_id, std::move(sizes),
                                        transfer.task, transfer.cancel});
  share_history_begin(*tables.history_store, proto::uuid_to_string(transfer.transfer_id),
                      "outgoing", proto::uuid_to_string(device_id), resolved->display_name,
                      std::move(name), total, std::nullopt);
  start_outcome_recorder(module, runtime, transfer, device_id);
  share_spawn_transfer_watcher(module, *runtime, transfer.transfer_id, transfer.progress);
  co_return transfer_started(transfer.transfer_id);
}

boost::asio::awaitable<proto::IpcResponse> share_send_text(
    ShareModule& module, std::shared_ptr<runtime::Runtime> runtime, proto::Uuid device_id,
    std::string text) {
  // The pool runs the write to its end even if this task is aborted meanwhile.
  auto bytes = std::make_shared<const std::string>(text);
  auto stage = [staging = share_staging_folder(module.data_dir()), bytes] {
    return share_text_staging_path(
        staging, std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  };
  auto staged = co_await rt::run_blocking(*runtime->blocking_pool, std::move(stage));
  if (!staged) {
    co_return proto::ipc_error_response("failed to stage text: " + staged.error().display());
  }
  if (!*staged) {
    co_return proto::ipc_error_response("failed to stage text: " + staged->error().display());
  }
  const std::filesystem::path file = std::move(**staged);
  const std::filesystem::path folder = file.parent_path();

  SendStart start = co_await share_send_file(module, runtime, device_id, file, std::move(text));
  if (start.progress) {
    runtime::runtime_spawn(*runtime,
                           remove_staged_text_after(std::move(*start.progress), runtime, folder));
  } else {
    auto remove = [folder] { remove_folder(folder); };
    (void)co_await rt::run_blocking(*runtime->blocking_pool, std::move(remove));
  }
  co_return std::move(start.reply);
}

std::filesystem::path share_staging_folder(const std::filesystem::path& data_dir) {
  return data_dir / kStagingFolderName;
}

void share_remove_staged_texts(const std::filesystem::path& staging) {
  std::error_code error;
  std::filesystem::directory_iterator entries(staging, error);
  if (error) return;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kOutgoingTextFolderPrefix, 0) != 0) continue;
    remove_folder(entry.path());
  }
}

std::string share_path_file_name(const std::filesystem::path& path) {
  std::filesystem::path last;
  for (const auto& component : path.relative_path()) {
    if (component.empty() || component == ".") continue;
    last = component;
  }
  if (last.empty() || last == "..") return {};
  return proto::utf8_lossy(last.native());
}

}  // namespace orb::share
