/*
 * Reads the share module's settings from the runtime's identity store, keeping no copy here, so
 * each call asks the store again.
 */
#include "orb/share/module/share_settings.h"

#include "orb/identity/identity_store.h"
#include "orb/runtime/runtime.h"
#include "orb/runtime/runtime_settings.h"

namespace orb::share {

std::optional<std::string> share_read_setting(runtime::Runtime& runtime, std::string_view key) {
  auto stored = runtime.with_identity_store([&](identity::IdentityStore& store) {
    return identity::identity_store_get_setting(store, key);
  });
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

bool share_slatebox_enabled(runtime::Runtime& runtime) {
  // Only the exact text "true" enables it; an unset value, "1" or "TRUE" all read as false.
  return share_read_setting(runtime, "slatebox_enabled") == "true";
}

bool share_auto_send_diagnostics(runtime::Runtime& runtime) {
  return runtime.with_identity_store([](identity::IdentityStore& store) {
    return runtime::settings_auto_send_diagnostics(store);
  });
}

std::uint64_t share_offer_deadline_secs(runtime::Runtime& runtime) {
  // An unset value is passed on as nullopt, leaving the fallback to the conversion.
  return runtime::offer_deadline_secs_from_setting(share_read_setting(runtime, "transfer_timeout"));
}

}  // namespace orb::share
