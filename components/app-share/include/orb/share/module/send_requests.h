// The share requests "send", "send_files" and "send_text" up to their answer. A request
// resolves the chosen device, has the transfer manager start the transfer
// (transfer_start.h), enters the transfer into the module's tables, writes its
// "outgoing" history row, starts the recorder of its outcome and the watcher that
// retires it, and answers "transfer_started" before any connection is tried. The only
// failures answered are the ones found before a transfer exists ("device {id} not
// found", "no files to send", the selection's and the staging's errors); everything
// later reaches clients as share events and history rows.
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
#include "orb/share/core/transfer_progress.h"

namespace orb::runtime {
class Runtime;
}

namespace orb::share {

class ShareModule;

inline constexpr std::string_view kStagingFolderName = "staging";
inline constexpr std::string_view kOutgoingTextFolderPrefix = "veltrino-text-out-";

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
