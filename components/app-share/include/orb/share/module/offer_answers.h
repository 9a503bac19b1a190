// The answers to an incoming offer that waits for the user: a client's accept or reject,
// and the decline of an offer nobody answered before its deadline. Each begins by taking
// the offer out of pending_offers under its lock, and only the one that took it acts, so
// an offer is answered exactly once; the decision then travels to the waiting receiver
// on the offer's one-shot channel. The ids of the last 256 declined offers are kept, so a
// late accept is told the offer was declined and a repeated reject succeeds.
//
// The request is answered before anything reaches the peer. What follows an accept runs
// in a task of its own: the decision, the transfer entered into the tables, its
// retirement and its outcome recorder, which on completion moves the received file to
// the path the user chose and names where it ended up, then the suggestion of the sending
// device's owner as a contact; a failure reaches the clients as
// "transfer_failed" and the history row, never as a reply. File-system steps run on the
// blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/proto/ipc_response.h"
#include "orb/proto/uuid.h"
#include "orb/rt/cancel_token.h"
#include "orb/share/core/transfer_progress.h"
#include "orb/share/module/share_account.h"
#include "orb/share/module/transfer_tables.h"
#include "orb/share/wire/payload_records.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::runtime {
class Runtime;
}

namespace orb::share {

// Tests shorten every offer's deadline with it: a positive count of milliseconds.
inline constexpr std::string_view kTestOfferDeadlineVariable = "VELTRINO_TEST_OFFER_DEADLINE_MS";
inline constexpr std::string_view kTestWarmTickVariable = "VELTRINO_TEST_WARM_TICK_MS";
inline constexpr std::string_view kTestRetireGraceVariable = "VELTRINO_TEST_RETIRE_GRACE_MS";

// Takes the offer out of pending_offers and ends its pending-offer watcher; none when it
// is not pending (answered already, withdrawn, or never offered).
std::optional<OfferDecisionHandle> share_take_pending_offer(const ShareTables& tables,
                                                            const proto::Uuid& transfer_id);

// Where the receiver writes an accepted offer and where the finished file is moved.
struct AcceptTarget {
  std::filesystem::path save_dir;
  // The path the user chose, made absolute under the configured folder when relative;
  // none when the request named none.
  std::optional<std::filesystem::path> requested_path;
};

// The folder of save_path when it names one; a bare file name (or an empty, root-only
// text) gets the configured folder; a relative save_path is taken under the configured
// folder, never under the service's working directory.
AcceptTarget share_accept_target(const std::optional<std::filesystem::path>& save_path,
                                 const std::filesystem::path& configured_save_dir);

// share_accept_target after a look at the disk (blocking): save_path naming an existing
// folder is the folder the files go into, under their offered names; a path whose folder
// is missing or is no folder is refused ("cannot save to {path}: the folder {folder} does
// not exist", "cannot save to {path}: {folder} is not a folder") before any byte arrives.
tl::expected<AcceptTarget, std::string> share_accept_target_checked(
    const std::optional<std::filesystem::path>& save_path,
    const std::filesystem::path& configured_save_dir);

// The share request "accept". Once the decision is handed over and the transfer entered,
// share_suggest_contact (peer_trust.h) runs with `account` for the offer's sender.
boost::asio::awaitable<proto::IpcResponse> share_accept_offer(
    const ShareTables& tables, std::shared_ptr<runtime::Runtime> runtime,
    std::shared_ptr<ShareAccount> account, proto::Uuid transfer_id,
    std::optional<std::filesystem::path> save_path);

// Enters an accepted incoming transfer into the tables (its running entry, with its
// cancel token when it has one, and recent_paths) and starts its retirement and its
// outcome recorder, which names the received path (moved to `requested_path`
// first when there is one).
struct AcceptedTransfer {
  proto::Uuid transfer_id;
  TransferOffer offer;
  std::filesystem::path save_dir;
  std::optional<std::filesystem::path> requested_path;
  ProgressReceiver progress;
  std::optional<rt::CancelToken> cancel;
  // The earlier transfer whose acceptance this one resumes under a new id, by the id its
  // sender gave it. Named explicitly where the record is built in a coroutine: g++ 12
  // crashes at run time on an aggregate built there that leaves a member to its default.
  std::optional<proto::Uuid> continues = std::nullopt;
};
void share_start_accepted_transfer(const ShareTables& tables,
                                   const std::shared_ptr<runtime::Runtime>& runtime,
                                   AcceptedTransfer accepted);

// For an offer with a manifest, each entry's name under the save folder; otherwise the
// offer's file name there.
std::vector<std::filesystem::path> share_expected_paths(const TransferOffer& offer,
                                                        const std::filesystem::path& save_dir);
// Where an accepted offer lands as a whole, the path its completion names: the file, or
// for a manifest of two or more the folder its entries share (else the save folder).
std::filesystem::path share_received_location(const TransferOffer& offer,
                                              const std::filesystem::path& save_dir);

// The share request "reject": transfer_started for a pending offer (now declined) and for
// one declined earlier; "no pending transfer with id {}" otherwise.
proto::IpcResponse share_reject_offer(const ShareTables& tables, const proto::Uuid& transfer_id);

// The deadline's decline: INFO "incoming offer unanswered, declining it" and a reject,
// only when the offer still waits.
void share_decline_unanswered_offer(const ShareTables& tables, const proto::Uuid& transfer_id);

// How long an offer waits: `shortened` when given (the module configuration's test
// deadline), else the transfer_timeout setting's deadline.
std::chrono::milliseconds share_offer_deadline(
    runtime::Runtime& runtime, std::optional<std::chrono::milliseconds> shortened = std::nullopt);
// The test deadline a value of VELTRINO_TEST_OFFER_DEADLINE_MS gives: a positive count
// of milliseconds; none for anything else (none: unset).
std::optional<std::chrono::milliseconds> share_offer_deadline_override(
    std::optional<std::string_view> variable);

// After a completed accepted receive, moves the received file from `received` to
// `requested` (replacing what is there) unless they name the same path or the file is
// gone; WARN "failed to rename received file" when the move fails. Gives where the file
// is now. Runs on `blocking`.
boost::asio::awaitable<std::filesystem::path> share_finalize_received_file(
    std::filesystem::path received, std::filesystem::path requested,
    boost::asio::thread_pool& blocking);

}  // namespace orb::share
