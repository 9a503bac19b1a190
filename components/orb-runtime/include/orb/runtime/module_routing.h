// The service's side of the module interface: handing a "module" request's payload to
// the named module and its reply back to the client, and joining every module's
// snapshot into the state snapshot. Module names compare byte for byte. The map is
// immutable once shared, so nothing here locks; a slow module delays only the client
// whose request it serves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "orb/proto/ipc_records.h"
#include "orb/proto/ipc_response.h"
#include "orb/proto/json_value.h"
#include "orb/runtime/service_module.h"

namespace orb::runtime {

// The named module's reply, unchanged; "unknown module: {name}", with no failure
// record, for a name the map lacks (the payload is dropped unread). `modules` must
// outlive the await.
boost::asio::awaitable<proto::IpcResponse> route_module_request(const ModuleMap& modules,
                                                                std::shared_ptr<Runtime> runtime,
                                                                std::string name,
                                                                proto::JsonValue payload);

// Every present module snapshot, each module asked in turn, sorted by module name
// byte-wise. `modules` must outlive the await.
boost::asio::awaitable<std::vector<proto::ModuleSnapshot>> collect_module_snapshots(
    const ModuleMap& modules, std::shared_ptr<Runtime> runtime);

}  // namespace orb::runtime
