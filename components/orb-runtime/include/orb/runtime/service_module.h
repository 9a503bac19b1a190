// The interface of a service module: a self-contained feature (file sharing is the one
// there is) that starts once after the runtime, answers its own family of client
// requests through the IPC request "module" and adds one entry to every state snapshot.
// Modules are shared and called from any worker thread, so each guards its own state.
// A module never fails as a whole: request problems are answered inside its reply, and
// start problems are logged by the module itself. A reply is an IpcResponse by type, so
// the service hands it to the client as it is, with nothing to check.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orb/proto/ipc_records.h"
#include "orb/proto/ipc_response.h"
#include "orb/proto/json_value.h"

namespace orb::runtime {

class Runtime;

class ServiceModule {
 public:
  virtual ~ServiceModule() = default;

  // The registration name, fixed for the module's lifetime.
  virtual std::string_view name() const = 0;
  // The reply to one request payload, answered to the client unchanged.
  virtual boost::asio::awaitable<proto::IpcResponse> handle(
      proto::JsonValue payload, const std::shared_ptr<Runtime>& runtime) = 0;
  // Called exactly once, after the runtime has started and before any client can
  // reach the module.
  virtual boost::asio::awaitable<void> start(std::shared_ptr<ServiceModule> self,
                                             std::shared_ptr<Runtime> runtime) = 0;
  virtual boost::asio::awaitable<std::optional<proto::ModuleSnapshot>> snapshot(
      const std::shared_ptr<Runtime>& runtime) = 0;
};

// Module name to module; filled once by the run sequence and never changed after it is
// shared. Names compare byte for byte.
using ModuleMap = std::map<std::string, std::shared_ptr<ServiceModule>, std::less<>>;

}  // namespace orb::runtime
