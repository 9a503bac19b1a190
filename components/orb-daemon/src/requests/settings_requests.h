// The settings requests: read a setting, and write one with its run-time effect. A
// failure is the plain error "{what failed}: {store error}" with no failure record.
// Settings are stored exactly as sent; set_setting treats a few keys specially:
//   "save-path"             stored as "save_dir"
//   "save_dir"              refused when blank; replaces the runtime's save folder
//   "display_name"          also renames the device identity; then session refresh and
//                           signaling reconnect
//   "visibility"            handled as set_visibility, whose reply is the reply
//   "auto_send_diagnostics" switches failure reports on unless exactly "false"
//   "ble_discovery"         switches Bluetooth discovery on unless exactly "false"
//   "everyone_is_temporary" applies "everyone" again when it is the current mode
#pragma once

#include "requests/reply.h"

namespace orb::daemon {

// setting_value with the key as sent and the stored text or null; no default applied.
Reply ipc_get_setting(request::GetSetting request, const IpcContext& context);
Reply ipc_set_setting(request::SetSetting request, const IpcContext& context);

}  // namespace orb::daemon
