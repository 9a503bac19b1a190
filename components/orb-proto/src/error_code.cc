#include "orb/proto/error_code.h"

#include <array>

namespace orb::proto {
namespace {

struct CatalogueEntry {
  std::string_view text;
  Blame default_blame;
};

constexpr std::array<CatalogueEntry, kErrorCodeCount> kCatalogue = {{
    {"transfer.connection_lost", Blame::Bug},
    {"transfer.hash_mismatch", Blame::Bug},
    {"transfer.protocol", Blame::Bug},
    {"transfer.rejected", Blame::UserActionable},
    {"transfer.cancelled", Blame::UserActionable},
    {"transfer.recipient_mismatch", Blame::Bug},
    {"transfer.invalid_path", Blame::UserActionable},
    {"transfer.io", Blame::Bug},
    {"transfer.crypto", Blame::Bug},
    {"transfer.database", Blame::Bug},
    {"transfer.not_found", Blame::Bug},
    {"transfer.save_dir_full", Blame::UserActionable},
    {"transfer.save_dir_denied", Blame::UserActionable},
    {"transfer.too_large_for_browser", Blame::UserActionable},
    {"transfer.version_mismatch", Blame::UserActionable},
    {"transfer.peer_gone", Blame::Environment},
    {"transfer.busy_partial", Blame::Environment},
    {"transfer.cancelled_by_peer", Blame::UserActionable},
    {"connect.all_methods_failed", Blame::Bug},
    {"connect.relay_required", Blame::Bug},
    {"connect.timeout", Blame::Bug},
    {"connect.no_addresses", Blame::Bug},
    {"connect.signaling_lost", Blame::Environment},
    {"connect.relay_allocation_failed", Blame::Bug},
    {"connect.sdp_failed", Blame::Bug},
    {"connect.ice_failed", Blame::Bug},
    {"connect.tcp_failed", Blame::Bug},
    {"connect.quic_failed", Blame::Bug},
    {"discovery.bluetooth_off", Blame::UserActionable},
    {"discovery.bluetooth_unavailable", Blame::Bug},
    {"discovery.mdns_failed", Blame::Bug},
    {"discovery.registration_failed", Blame::Bug},
    {"signal.server_unreachable", Blame::Environment},
    {"signal.token_rejected", Blame::Bug},
    {"signal.protocol", Blame::Bug},
    {"auth.invalid_credentials", Blame::UserActionable},
    {"auth.token_expired", Blame::Bug},
    {"auth.server_error", Blame::Bug},
    {"auth.network", Blame::Bug},
    {"paste.apply_failed", Blame::Bug},
    {"paste.watch_failed", Blame::Bug},
    {"paste.mailbox_too_large", Blame::UserActionable},
    {"paste.mailbox_open_failed", Blame::Bug},
    {"paste.mailbox_unknown_sender", Blame::Environment},
    {"paste.instance_key_changed", Blame::Environment},
    {"paste.sync_disabled", Blame::UserActionable},
    {"paste.not_signed_in", Blame::UserActionable},
    {"paste.no_reachable_devices", Blame::Environment},
    {"paste.mailbox_unreachable", Blame::Environment},
    {"paste.staging_failed", Blame::Bug},
    {"paste.core_not_ready", Blame::Bug},
    {"cam.desktop_unreachable", Blame::Bug},
    {"cam.connect_timeout", Blame::Bug},
    {"cam.key_mismatch", Blame::Bug},
    {"cam.version_mismatch", Blame::UserActionable},
    {"cam.not_paired", Blame::UserActionable},
    {"cam.desktop_offline", Blame::UserActionable},
    {"cam.relay_unavailable", Blame::Bug},
    {"cam.session_lost", Blame::Bug},
    {"cam.stream_stalled", Blame::Bug},
    {"cam.degraded", Blame::Bug},
    {"cam.camera_failed", Blame::Bug},
    {"cam.usb_failed", Blame::Bug},
    {"cam.sink_failed", Blame::Bug},
    {"cam.helper_crashed", Blame::Bug},
    {"cam.helper_unresponsive", Blame::Bug},
    {"cam.runtime_start_failed", Blame::Bug},
    {"cam.no_permission", Blame::UserActionable},
    {"cam.unexpected", Blame::Bug},
    {"cam.desktop_ended", Blame::Environment},
    {"cam.desktop_camera_failed", Blame::Environment},
    {"cam.desktop_no_video", Blame::Environment},
    {"cam.desktop_receiver_off", Blame::UserActionable},
    {"pairing.pin_invalid", Blame::UserActionable},
    {"pairing.pin_expired", Blame::UserActionable},
    {"pairing.pin_conflict", Blame::Bug},
    {"pairing.timeout", Blame::Bug},
    {"pairing.words_mismatch", Blame::UserActionable},
    {"pairing.pin_used", Blame::UserActionable},
    {"pairing.too_many_attempts", Blame::UserActionable},
    {"pairing.peer_left", Blame::Environment},
    {"subsystem.stalled", Blame::Bug},
    {"subsystem.respawn_exhausted", Blame::Bug},
    {"subsystem.unavailable", Blame::Environment},
    {"subsystem.process_crashed", Blame::Bug},
    {"unknown", Blame::Bug},
}};

}  // namespace

std::string_view blame_as_str(Blame blame) {
  switch (blame) {
    case Blame::UserActionable: return "user_actionable";
    case Blame::Environment: return "environment";
    case Blame::Bug: return "bug";
  }
  return "bug";
}

std::string_view error_code_as_str(ErrorCode code) {
  return kCatalogue[static_cast<std::size_t>(code)].text;
}

Blame error_code_default_blame(ErrorCode code) {
  return kCatalogue[static_cast<std::size_t>(code)].default_blame;
}

std::string UnknownErrorCode::display() const { return "unrecognized error code: " + text; }

tl::expected<ErrorCode, UnknownErrorCode> error_code_parse(std::string_view text) {
  // Called on every decoded failure record and history row; a linear scan of
  // 83 short texts with a length check first is cheaper than building a map.
  for (std::size_t index = 0; index < kCatalogue.size(); ++index) {
    if (kCatalogue[index].text == text) return static_cast<ErrorCode>(index);
  }
  return tl::make_unexpected(UnknownErrorCode{std::string(text)});
}

}  // namespace orb::proto
