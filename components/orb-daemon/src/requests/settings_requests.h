// The paired-device and settings requests: list, remove and auto-accept paired devices,
// read a setting, and write one with its run-time effect. Each answers one reply; a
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

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "orb/identity/identity_error.h"
#include "orb/identity/paired_devices.h"
#include "orb/proto/ipc_response.h"
#include "orb/proto/uuid.h"

namespace orb::runtime {

class Runtime;

// paired_devices, most recently paired first; rows whose id is not a UUID are left out.
boost::asio::awaitable<proto::IpcResponse> ipc_paired_list(std::shared_ptr<Runtime> runtime);
// ok (also for an id that is not paired) after pushing the new paired set.
boost::asio::awaitable<proto::IpcResponse> ipc_paired_remove(std::shared_ptr<Runtime> runtime,
                                                             proto::Uuid device_id);
boost::asio::awaitable<proto::IpcResponse> ipc_paired_set_auto_accept(
    std::shared_ptr<Runtime> runtime, proto::Uuid device_id, bool auto_accept);
// setting_value with the key as sent and the stored text or null; no default applied.
boost::asio::awaitable<proto::IpcResponse> ipc_get_setting(std::shared_ptr<Runtime> runtime,
                                                           std::string key);
boost::asio::awaitable<proto::IpcResponse> ipc_set_setting(std::shared_ptr<Runtime> runtime,
                                                           std::string key, std::string value);

}  // namespace orb::runtime
