// The log targets the share component writes under, each defined once. A target names
// the part of the service a line comes from, and lines from different files of one part
// share it; operators and tests filter on these exact texts, so a text here is never
// changed to suit one file, and a file never spells a target out itself.
#pragma once

#include <string_view>

namespace orb::share {

// Starting, routing and retiring transfers: the transfer manager, the send attempts, the
// port pair and the module's lifecycle.
inline constexpr std::string_view kManagerLogTarget = "app_share::manager";
// The sending side of a byte-stream transfer and of a batch: handshake, chunks, Done.
inline constexpr std::string_view kSenderLogTarget = "app_share::sender";
// The answering side of a byte-stream transfer: handshake, offer, every file received.
inline constexpr std::string_view kReceiverLogTarget = "app_share::receiver";
// Both sides of a QUIC transfer: control frames, file streams, batches.
inline constexpr std::string_view kQuicAdapterLogTarget = "app_share::core::quic_adapter";
// The window of transfers each peer already delivered over QUIC.
inline constexpr std::string_view kReplayLogTarget = "app_share::core::replay";
// Landing a received file: partials, checkpoints, placement, whatever the transport.
inline constexpr std::string_view kCoreReceiveLogTarget = "app_share::core::recv";
// Offering a file and answering a resume, whatever the transport.
inline constexpr std::string_view kCoreSendLogTarget = "app_share::core::send";
// The choice to compress a file's chunks.
inline constexpr std::string_view kCompressLogTarget = "app_share::compress";
// The accept loops of the transfer listeners.
inline constexpr std::string_view kListenerLogTarget = "app_share::types";
// Receiving the items routing stages itself: texts and clipboard pastes.
inline constexpr std::string_view kRoutingLogTarget = "app_share::routing";
// The resume checkpoint store.
inline constexpr std::string_view kStateLogTarget = "app_share::state";
// The transfer history store.
inline constexpr std::string_view kHistoryLogTarget = "app_share::store";
// The share module's own decisions: auto-accept, peer trust, offers left unanswered,
// startup, history rows.
inline constexpr std::string_view kShareModuleLogTarget = "app_share::share_module";
// Transfer failures as they are recorded.
inline constexpr std::string_view kFailureLogTarget = "app_share::failure";

}  // namespace orb::share
