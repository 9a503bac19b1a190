/*
 * Turns a request to send a file, a selection or a text into a running transfer with its
 * bookkeeping. Each send resolves the target, puts this device's current name on it, starts the
 * transfer through the manager, registers it in the tables, begins its history row and then spawns
 * two followers, one that records the end and one that watches the progress. A text takes the path
 * of a single file: it is staged on disk, sent from there, and its folder is removed once the
 * transfer is over. File system work of the requests runs on the blocking pool.
 */
#include "orb/share/module/send_requests.h"

#include <span>
#include <system_error>
#include <utility>

#include "orb/log/log.h"
#include "orb/proto/share_messages.h"
#include "orb/proto/utf8.h"
#include "orb/rt/blocking.h"
#include "orb/runtime/runtime.h"
#include "orb/share/module/share_module.h"
#include "orb/share/module/transfer_outcome.h"
#include "orb/share/module/transfer_retirement.h"
#include "orb/share/module/transfer_tables.h"
#include "orb/share/send/send_target.h"
#include "orb/share/send/transfer_start.h"
#include "orb/share/store/history_writers.h"
#include "orb/share/transfer/staging.h"
#include "orb/telemetry/report/failure_report.h"

namespace orb::share {
namespace {

proto::IpcResponse device_not_found(const proto::Uuid& device_id) {
  return proto::ipc_error_response("device " + proto::uuid_to_string(device_id) + " not found");
}

proto::IpcResponse transfer_started(const proto::Uuid& transfer_id) {
  return proto::share_response_to_module_response(
      proto::share_response::TransferStarted{transfer_id});
}

// This device's name now: a rename reaches the next offer, not only the next start.
boost::asio::awaitable<std::string> current_display_name(runtime::Runtime& runtime) {
  auto name = co_await runtime.display_name.read();
  co_return std::string(*name);
}

// The file's length now, 0 when it cannot be read.
boost::asio::awaitable<std::uint64_t> current_file_size(runtime::Runtime& runtime,
                                                        std::filesystem::path file) {
  auto measure = [file = std::move(file)]() -> std::uint64_t {
    std::error_code error;
    // The overload with an error code does not throw, so a file that vanished since it was picked
    // gives an error to test, not an exception on the pool.
    const auto size = std::filesystem::file_size(file, error);
    return error ? 0 : static_cast<std::uint64_t>(size);
  };
  auto size = co_await rt::run_blocking(*runtime.blocking_pool, std::move(measure));
  // Two failures end as 0: the error code above, and the pool not delivering a result at all.
  co_return size ? *size : 0;
}

// Follows the transfer to its end into events and the history row; a single file's
// figures (its transport) come with them.
void start_outcome_recorder(ShareModule& module, const std::shared_ptr<runtime::Runtime>& runtime,
                            const StartedTransfer& transfer, const proto::Uuid& device_id,
                            std::filesystem::path sent, bool single_file) {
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
  end.sent_path = std::move(sent);
  // A batch passes false and leaves record_figures unset, so no transport figures are recorded for
  // it here.
  if (single_file) {
    // The closure holds its own copies, because it runs after this function has returned and the
    // references to the module and the transfer may be gone by then.
    end.record_figures = [progress = transfer.progress, perf_table = tables.perf_table,
                          history_store = tables.history_store, runtime,
                          transfer_id = transfer.transfer_id]() {
      return share_record_send_transport(
          progress, perf_table, history_store, runtime, transfer_id,
          [](const TransferPerfRecord& figures) {
            telemetry::emit_transfer_performance({figures.transport, std::nullopt,
                                                  figures.total_bytes, figures.wall_ms,
                                                  figures.wall_mbps, figures.report_value});
          });
    };
  }
  // Spawned and not awaited, so the send request gets its reply while the transfer is still
  // running.
  runtime::runtime_spawn(*runtime, share_transfer_end(std::move(end)));
}

// One path picked names itself; several, the deepest folder that holds them all.
std::filesystem::path sent_selection_path(const std::vector<std::filesystem::path>& picked) {
  // The list must not be empty, since front() is read either way; share_send_files turns an empty
  // selection away before it calls this.
  if (picked.size() == 1) return picked.front().lexically_normal();
  std::filesystem::path common = picked.front().lexically_normal().parent_path();
  // Narrows the common folder with each pick. For /a/b/x.txt and /a/c/y.txt it starts as /a/b,
  // stays so for the first pick, and the second, whose folder is /a/c, cuts it to /a. Relative
  // picks with no leading component in common end with an empty path.
  for (const auto& path : picked) {
    const std::filesystem::path folder = path.lexically_normal().parent_path();
    std::filesystem::path shared;
    auto a = common.begin();
    auto b = folder.begin();
    // Compares whole path components and not characters, so /data/ab and /data/abc share /data and
    // not /data/ab.
    for (; a != common.end() && b != folder.end() && *a == *b; ++a, ++b)
      shared /= *a;
    common = shared;
  }
  return common;
}

void remove_folder(const std::filesystem::path& folder) {
  std::error_code error;
  // A folder that is already gone is not an error for remove_all, so a repeated removal passes
  // without a warning.
  std::filesystem::remove_all(folder, error);
  if (error) {
    log::warn(kShareModuleLogTarget, "could not remove a staged text",
              {{"error", error.message()}});
  }
}

boost::asio::awaitable<void> remove_staged_text_after(ProgressReceiver progress,
                                                      std::shared_ptr<runtime::Runtime> runtime,
                                                      std::filesystem::path folder) {
  // The transfer may still read the staged file until it reaches its end, so the folder has to
  // stay until then.
  co_await share_wait_until_terminal(progress);
  auto remove = [folder = std::move(folder)] { remove_folder(folder); };
  (void)co_await rt::run_blocking(*runtime->blocking_pool, std::move(remove));
}

}  // namespace

// Gives back the reply together with the transfer's progress, or an error reply without progress
// when the device cannot be resolved. share_send_text relies on that difference to decide when the
// staged file may go. text_content goes into the history row; what is sent is the file.
boost::asio::awaitable<SendStart> share_send_file(ShareModule& module,
                                                  std::shared_ptr<runtime::Runtime> runtime,
                                                  proto::Uuid device_id, std::filesystem::path file,
                                                  std::optional<std::string> text_content) {
  TransferManager& manager = module.manager();
  const bool quic_engine = manager.connection_stages().quic != nullptr;
  auto resolved = co_await share_resolve_send_target(runtime, device_id, quic_engine);
  if (!resolved) co_return SendStart{device_not_found(device_id), std::nullopt};
  resolved->target.sender_name = co_await current_display_name(*runtime);

  // The target is moved out of resolved here, but its display_name stays in place and is still
  // read for the history row below.
  StartedTransfer transfer =
      manager_start_send(manager, *runtime, file, std::move(resolved->target));
  const ShareTables& tables = module.tables();
  // Nothing is awaited between the start and this call, so the transfer is in the tables before
  // the size lookup below suspends the coroutine.
  share_register_transfer(
      tables, transfer.transfer_id,
      RunningTransfer{transfer.progress, false, device_id, {}, transfer.task, transfer.cancel,
                      std::nullopt});

  // This length is for the history row; it is measured after the start and does not hold the
  // transfer back.
  const std::uint64_t file_size = co_await current_file_size(*runtime, file);
  share_history_begin(*tables.history_store, proto::uuid_to_string(transfer.transfer_id),
                      "outgoing", proto::uuid_to_string(device_id), resolved->display_name,
                      share_path_file_name(file), file_size, std::move(text_content));

  // Comes after the history row has been begun, since a transfer that ends at once would otherwise
  // have its end recorded before there is a row for it.
  start_outcome_recorder(module, runtime, transfer, device_id, file, true);
  share_spawn_transfer_watcher(module, *runtime, transfer.transfer_id, transfer.progress);
  co_return SendStart{transfer_started(transfer.transfer_id), transfer.progress};
}

// Takes the same steps as share_send_file, but expands the selection first and takes the sizes
// from the expanded items, so no length has to be read later. An error in the expansion or an
// unknown device is answered before any transfer starts.
boost::asio::awaitable<proto::IpcResponse> share_send_files(
    ShareModule& module, std::shared_ptr<runtime::Runtime> runtime, proto::Uuid device_id,
    std::vector<std::filesystem::path> files) {
  if (files.empty()) co_return proto::ipc_error_response("no files to send");
  // Worked out now because the list is moved into the closure below.
  const std::filesystem::path sent = sent_selection_path(files);
  auto expand = [files = std::move(files)] { return expand_selection_to_files(files); };
  auto expanded = co_await rt::run_blocking(*runtime->blocking_pool, std::move(expand));
  // The outer check is for the pool failing to run the job, the inner one for the expansion itself
  // failing.
  if (!expanded) co_return proto::ipc_error_response(expanded.error().display());
  if (!*expanded) co_return proto::ipc_error_response(expanded->error().display());
  std::vector<SelectedFile> items = std::move(**expanded);

  TransferManager& manager = module.manager();
  const bool quic_engine = manager.connection_stages().quic != nullptr;
  auto resolved = co_await share_resolve_send_target(runtime, device_id, quic_engine);
  if (!resolved) co_return device_not_found(device_id);
  resolved->target.sender_name = co_await current_display_name(*runtime);

  // Collected before the items are moved into the batch. The sizes go to the table in item order,
  // their sum to the history row.
  std::vector<std::uint64_t> sizes;
  sizes.reserve(items.size());
  std::uint64_t total = 0;
  for (const auto& item : items) {
    sizes.push_back(item.size);
    total += item.size;
  }
  std::string name;
  // A single item is shown by its bare name, even when it came out of a folder: for "photos/a.jpg"
  // the last slash is at 6, so the name is what starts at 7, "a.jpg". Three items give "3 files".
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
                          RunningTransfer{transfer.progress, false, device_id, std::move(sizes),
                                          transfer.task, transfer.cancel, std::nullopt});
  share_history_begin(*tables.history_store, proto::uuid_to_string(transfer.transfer_id),
                      "outgoing", proto::uuid_to_string(device_id), resolved->display_name,
                      std::move(name), total, std::nullopt);
  start_outcome_recorder(module, runtime, transfer, device_id, sent, false);
  share_spawn_transfer_watcher(module, *runtime, transfer.transfer_id, transfer.progress);
  co_return transfer_started(transfer.transfer_id);
}

// Stages the text as a file and hands that to share_send_file. The staged folder must be removed
// on both ways out, whether or not a transfer started.
boost::asio::awaitable<proto::IpcResponse> share_send_text(
    ShareModule& module, std::shared_ptr<runtime::Runtime> runtime, proto::Uuid device_id,
    std::string text) {
  // The pool runs the write to its end even if this task is aborted meanwhile.
  auto bytes = std::make_shared<const std::string>(text);
  // The span only borrows the characters; the closure's share in bytes keeps them in place while
  // the pool writes. They are a copy of their own because text itself is moved on into the send
  // below.
  auto stage = [staging = share_staging_folder(module.data_dir()), bytes] {
    return share_text_staging_path(
        staging, std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  };
  // Turns a pool failure into the error type of the write, so that the one check below covers
  // both.
  auto pool_failed = [](const rt::BlockingError& error) {
    return proto::IoError::with_text(proto::IoErrorKind::Other, error.display());
  };
  auto staged = co_await rt::run_blocking(*runtime->blocking_pool, std::move(stage), pool_failed);
  if (!staged) {
    co_return proto::ipc_error_response("failed to stage text: " + staged.error().display());
  }
  const std::filesystem::path file = std::move(*staged);
  // The whole parent folder is removed later, and the staged file goes with it.
  const std::filesystem::path folder = file.parent_path();

  SendStart start = co_await share_send_file(module, runtime, device_id, file, std::move(text));
  // Progress means that a transfer is running and may still read the file, so the removal waits
  // for its end in a task of its own. Without progress nothing was started and the folder can go
  // at once.
  if (start.progress) {
    runtime::runtime_spawn(*runtime,
                           remove_staged_text_after(std::move(*start.progress), runtime, folder));
  } else {
    auto remove = [folder] { remove_folder(folder); };
    (void)co_await rt::run_blocking(*runtime->blocking_pool, std::move(remove));
  }
  co_return std::move(start.reply);
}

// The send and the cleanup at startup both take the folder from here, so they look in the same
// place.
std::filesystem::path share_staging_folder(const std::filesystem::path& data_dir) {
  return data_dir / kStagingFolderName;
}

void share_remove_staged_texts(const std::filesystem::path& staging) {
  std::error_code error;
  std::filesystem::directory_iterator entries(staging, error);
  // A staging folder that does not exist yet also ends here, as there is nothing to remove.
  if (error) return;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    // With start position 0, rfind can match at the beginning alone, so this is a prefix test.
    // Entries with other names in the staging folder are left as they are.
    if (name.rfind(kOutgoingTextFolderPrefix, 0) != 0) continue;
    remove_folder(entry.path());
  }
}

// Finds the last real component, where filename() would give an empty string or a dot:
// "docs/a.txt/" and "docs/a.txt/." both give "a.txt". The root, an empty path and a path that ends
// in ".." give an empty string.
std::string share_path_file_name(const std::filesystem::path& path) {
  std::filesystem::path last;
  for (const auto& component : path.relative_path()) {
    if (component.empty() || component == ".") continue;
    last = component;
  }
  if (last.empty() || last == "..") return {};
  // A native file name need not be valid UTF-8, while the history row wants text.
  return proto::utf8_lossy(last.native());
}

}  // namespace orb::share
