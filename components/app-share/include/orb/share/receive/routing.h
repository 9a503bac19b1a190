// The routing of incoming offers: once per incoming transfer it decides what becomes of
// the first offer a receiver has read and authenticated. It drops a duplicate of an offer
// already pending or being routed; accepts at once a reconnect that resumes a checkpoint
// its own proven key wrote; receives a text (".veltrino-clipboard") or a clipboard item
// (".slatebox", own devices only, when clipboard sync is on and a PasteReceiver is
// installed) through a staging folder; accepts a file at once when the sender is trusted
// for automatic acceptance (the rules in auto_accept.h); and otherwise registers the offer
// as pending for the user.
//
// Routing answers the receiver only through the offer's one-shot decision; an offer it
// lets go without one closes the channel ("decision channel dropped" at the receiver).
// Everything clients see goes through the host (routing_host.h). It never fails: every
// error is logged and, where it concerns a transfer routing carries out itself, recorded
// through the host. The claim on the offer key is released on every way out, also when
// the routing task is dropped; a refused claim is never released.
//
// Texts and clipboard items are held in memory whole, so one announcing more than
// kStagedItemLimit bytes is rejected before anything is staged, and a staged item is
// read no further than one byte past the limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "orb/identity/identity_store.h"
#include "orb/log/log.h"
#include "orb/proto/uuid.h"
#include "orb/share/receive/auto_accept.h"
#include "orb/share/receive/routing_host.h"
#include "orb/share/core/share_error.h"
#include "orb/share/transfer/incoming_offer.h"
#include "orb/share/core/transfer_progress.h"
#include "orb/share/core/log_targets.h"

namespace orb::share {

inline constexpr std::string_view kTextItemName = ".veltrino-clipboard";
inline constexpr std::string_view kClipboardItemName = ".slatebox";
inline constexpr std::uint64_t kStagedItemLimit = 4194304;

// Sends the events to the log.
void routing_log_emit(const std::vector<RoutingLogEvent>& events);

// Asks the host for each fact as auto_accept_decide names it, emits the events it asks
// for and returns its verdict.
boost::asio::awaitable<bool> route_auto_accept(ShareRoutingHost& host,
                                               const IncomingOffer& incoming);

// The paired device with the proven key and, only when none has it, the one with the
// claimed id, as the host's paired_devices answers them; the caller holds the store's
// mutex around it.
PairedDeviceFacts routing_paired_devices(identity::IdentityStore& store, const PeerKey& proven_key,
                                         const proto::Uuid& claimed_device_id);

// The folder of a file accepted without asking: auto_accept_save_dir as stored when it
// has a character that is not white space, else the host's current save folder.
boost::asio::awaitable<std::filesystem::path> route_auto_accept_save_dir(ShareRoutingHost& host);

// Whether the text has no character that is not white space.
bool routing_text_is_blank(std::string_view text);

// How many files the offer names: its manifest's entries, or the one.
std::uint64_t routing_offered_count(const TransferOffer& offer);

// The size a text or clipboard item announces: the sum of a manifest of two or more
// entries (saturating), else the offer's file_size.
std::uint64_t routing_announced_size(const TransferOffer& offer);

// Waits for the accepted receive to end: Completed is success, Failed is Protocol with
// its message, every other state waits on, and a channel closing first is
// ConnectionLost "the receive ended without reporting a result".
boost::asio::awaitable<tl::expected<void, ShareError>> route_wait_receive_result(
    ProgressReceiver progress);

// Reads a staged item whole, failing with InvalidData "staged item is larger than {limit}
// bytes" once more than `limit` bytes are there (reading stops one byte past it).
tl::expected<std::vector<std::uint8_t>, proto::IoError> routing_read_staged_item(
    const std::filesystem::path& path, std::uint64_t limit = kStagedItemLimit);

// Settles one incoming offer; returns when it is settled.
boost::asio::awaitable<void> route_incoming_offer(std::shared_ptr<ShareRoutingHost> host,
                                                  IncomingOffer incoming);

}  // namespace orb::share
