// Starting outgoing transfers: the share requests "send", "send_files" and "send_text"
// up to their answer, and the transfer manager's two starts that make a transfer's
// identity and spawn its task. A start resolves the chosen device, makes the transfer
// id, progress channel, cancel token and send nonce, spawns the task, enters the
// transfer into the module's tables, writes its "outgoing" history row, starts the
// recorder of its outcome and the watcher that retires it, and answers
// "transfer_started" before any connection is tried. The only failures answered are
// the ones found before a transfer exists ("device {id} not found", "no files to
// send", the selection's and the staging's errors); everything later reaches clients
// as share events and history rows.
//
// A device without a 32-byte key to pin is never sent to: its transfer starts, tries
// no connection and ends Failed with "transfer.recipient_mismatch", so whoever answers
// on its addresses is not taken for it.
//
// A text is staged as a file in its own folder below the data directory's "staging";
// the folder is removed once its send has ended (whatever the outcome) or could not
// start, and the module's start removes what an earlier run left there.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orb/proto/ipc_response.h"
#include "orb/proto/uuid.h"
#include "orb/rt/cancel_token.h"
#include "orb/share/transfer/selection_walk.h"
#include "orb/share/send/send_target.h"
#include "orb/share/send/transfer_manager.h"
#include "orb/share/core/transfer_progress.h"
#include "orb/share/module/transfer_tables.h"

namespace orb::runtime {
class Runtime;
}

namespace orb::share {

class ShareModule;

inline constexpr std::string_view kStagingFolderName = "staging";
inline constexpr std::string_view kOutgoingTextFolderPrefix = "veltrino-text-out-";

// What a start hands the module: the progress receiver at its first value, the new
// transfer id, the handle that aborts the task and a second handle on its cancel token.
struct StartedTransfer {
  ProgressReceiver progress;
  proto::Uuid transfer_id;
  std::optional<TransferAbortHandle> task;
  std::optional<rt::CancelToken> cancel;
};

// Spawns the single-file send task on the runtime's executor and logs INFO "started
// send transfer with fallback"; a target without an expected key gets the refusal
// instead. Does not fail.
StartedTransfer manager_start_send(TransferManager& manager, runtime::Runtime& runtime,
                                   std::filesystem::path file, SendTarget target);

// The same for a multi-item send (the first value's total is the items' summed size),
// logging INFO "started multi-item send with fallback" with the number of files.
StartedTransfer manager_start_batch(TransferManager& manager, runtime::Runtime& runtime,
                                    std::vector<SelectedFile> items, SendTarget target);

// The task of a send that has no key to pin: records "transfer.recipient_mismatch"
// (direction send, nothing sent), logs "send failed" and publishes Failed with the
// mismatch's text, without trying any connection.
boost::asio::awaitable<void> share_refuse_unpinned_send(ProgressSender progress,
                                                        std::shared_ptr<FailureStore> failures,
                                                        proto::Uuid transfer_id);

// "send": the reply, and for a started transfer a receiver of its progress.
struct SendStart {
  proto::IpcResponse reply;
  std::optional<ProgressReceiver> progress;
};
boost::asio::awaitable<SendStart> share_send_file(ShareModule& module,
                                                  std::shared_ptr<runtime::Runtime> runtime,
                                                  proto::Uuid device_id, std::filesystem::path file,
                                                  std::optional<std::string> text_content);

boost::asio::awaitable<proto::IpcResponse> share_send_files(
    ShareModule& module, std::shared_ptr<runtime::Runtime> runtime, proto::Uuid device_id,
    std::vector<std::filesystem::path> files);

boost::asio::awaitable<proto::IpcResponse> share_send_text(
    ShareModule& module, std::shared_ptr<runtime::Runtime> runtime, proto::Uuid device_id,
    std::string text);

// "{data_dir}/staging".
std::filesystem::path share_staging_folder(const std::filesystem::path& data_dir);

// Removes every outgoing text folder below `staging`; blocking. A folder that cannot
// be removed is logged (WARN "could not remove a staged text") and skipped.
void share_remove_staged_texts(const std::filesystem::path& staging);

// The last component of a path as UTF-8 (invalid sequences replaced), empty when the
// path has none (a root, or one ending in "..").
std::string share_path_file_name(const std::filesystem::path& path);

}  // namespace orb::share
