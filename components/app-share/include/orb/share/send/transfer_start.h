// The transfer manager's two starts, which make an outgoing transfer's identity and
// spawn its task: the transfer id, progress channel, cancel token and send nonce, and the
// single-file or multi-item send task on the runtime's executor, which ends with the
// runtime and can be aborted on its own. A start does not fail; whatever becomes of the
// transfer reaches the caller on its progress channel (send_requests.h enters it into the
// module's tables and history).
//
// A target without a key to pin (a device without a 32-byte key) is never sent to: its
// transfer starts, tries no connection and ends Failed with "transfer.recipient_mismatch",
// so whoever answers on its addresses is not taken for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "orb/mesh/quic/zero_rtt_memory.h"
#include "orb/proto/uuid.h"
#include "orb/rt/cancel_token.h"
#include "orb/rt/task_handle.h"
#include "orb/share/core/transfer_progress.h"
#include "orb/share/send/send_target.h"
#include "orb/share/send/transfer_manager.h"
#include "orb/share/store/failure_store.h"
#include "orb/share/transfer/selection_walk.h"

namespace orb::runtime {
class Runtime;
}

namespace orb::share {

// The handle that aborts a started transfer's task.
using TransferAbortHandle = rt::TaskHandle<void>;

// What a start hands its caller: the progress receiver at its first value, the new
// transfer id, the handle that aborts the task and a second handle on its cancel token.
struct StartedTransfer {
  ProgressReceiver progress;
  proto::Uuid transfer_id;
  std::optional<TransferAbortHandle> task;
  std::optional<rt::CancelToken> cancel;
};

// The engines a module drives its sends with, built once at its start: the connection
// strategy over `stages`, the QUIC sender on the transfer endpoint when there is one
// (confirming 0-RTT dials against `zero_rtt`, the QUIC stage's memory), and no
// promotion probe yet.
SendEngines send_engines_new(const TransferManager& manager, const runtime::Runtime& runtime,
                             mesh::ConnectionStages stages,
                             std::shared_ptr<mesh::QuicZeroRttMemory> zero_rtt = nullptr);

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

}  // namespace orb::share
