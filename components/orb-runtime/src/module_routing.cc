// Module request routing and snapshot collection.
#include "orb/runtime/module_routing.h"

#include <algorithm>

#include "orb/proto/ipc_response.h"

namespace orb::runtime {

// Passes client requests to the module registered under the given name and gathers snapshots from
// the registered modules. An unknown name yields an error reply, not an exception. Both functions
// keep their own handle on a module while awaiting it.
boost::asio::awaitable<proto::IpcResponse> route_module_request(const ModuleMap& modules,
                                                                std::shared_ptr<Runtime> runtime,
                                                                std::string name,
                                                                proto::JsonValue payload) {
  const auto found = modules.find(name);
  if (found == modules.end()) co_return proto::ipc_error_response("unknown module: " + name);
  const auto module = found->second;
  co_return co_await module->handle(std::move(payload), runtime);
}

boost::asio::awaitable<std::vector<proto::ModuleSnapshot>> collect_module_snapshots(
    const ModuleMap& modules, std::shared_ptr<Runtime> runtime) {
  std::vector<proto::ModuleSnapshot> snapshots;
  for (const auto& [name, module] : modules) {
    const auto held = module;  // the map entry stays, but hold the module across the await
    // Modules are asked one after another, and one that returns nothing is left out.
    if (auto snapshot = co_await held->snapshot(runtime)) snapshots.push_back(std::move(*snapshot));
  }
  // Sorts by the name inside the snapshot, not the map key; equal names keep the order in which
  // they were collected.
  std::stable_sort(snapshots.begin(), snapshots.end(),
                   [](const proto::ModuleSnapshot& a, const proto::ModuleSnapshot& b) {
                     return a.module < b.module;
                   });
  co_return snapshots;
}

}  // namespace orb::runtime
