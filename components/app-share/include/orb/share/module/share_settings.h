// The three user settings the share module reads at the moment it needs them, each
// through the runtime's identity store for that one read, so a change made with
// set_setting applies to the next item, transfer or offer. A failed read counts as no
// value and gives the default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orb::runtime {
class Runtime;
}

namespace orb::share {

// A setting as stored, through the store for that one read; none when absent or the
// read failed. Also what routing's auto-accept settings are read with.
std::optional<std::string> share_read_setting(runtime::Runtime& runtime, std::string_view key);
// slatebox_enabled: on only for exactly "true".
bool share_slatebox_enabled(runtime::Runtime& runtime);
// auto_send_diagnostics: off only for exactly "false".
bool share_auto_send_diagnostics(runtime::Runtime& runtime);
// transfer_timeout plus the 120 s grace; 150 s when absent or invalid.
std::uint64_t share_offer_deadline_secs(runtime::Runtime& runtime);

}  // namespace orb::share
