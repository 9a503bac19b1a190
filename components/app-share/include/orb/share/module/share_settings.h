// The three user settings the share module reads at the moment it needs them, each
// through the runtime's identity store for that one read, so a change made with
// set_setting applies to the next item, transfer or offer. A failed read counts as no
// value and gives the default.
#pragma once

#include <cstdint>

namespace orb::runtime {
class Runtime;
}

namespace orb::share {

// slatebox_enabled: on only for exactly "true".
bool share_slatebox_enabled(runtime::Runtime& runtime);
// auto_send_diagnostics: off only for exactly "false".
bool share_auto_send_diagnostics(runtime::Runtime& runtime);
// transfer_timeout plus the 120 s grace; 150 s when absent or invalid.
std::uint64_t share_offer_deadline_secs(runtime::Runtime& runtime);

}  // namespace orb::share
