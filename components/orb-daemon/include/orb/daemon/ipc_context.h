// What every client connection shares: the runtime, the frozen module map and the
// runtime handle that module calls receive. All three are reference-counted; their
// own members carry their own guards.
#pragma once

#include <memory>

#include "orb/runtime/service_module.h"

namespace orb::daemon {

struct IpcContext {
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<const runtime::ModuleMap> modules;
  std::shared_ptr<runtime::Runtime> module_context;
};

}  // namespace orb::daemon
