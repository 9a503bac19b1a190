// The fixture of the request handlers' tests: a started runtime, from the runtime's own
// in-process fixture (a manual clock, a fresh data directory with a real identity.db),
// and the reading of the replies the handlers give.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "orb/daemon/ipc_context.h"
#include "orb/proto/ipc_response.h"
#include "orb/runtime/service_module.h"
#include "runtime_fixture.h"

namespace orb::daemon::testing {

class RequestFixture : public runtime::testing::RuntimeFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(start_runtime()); }

  // What the dispatcher hands every handler, with `modules` as the module map. Built on
  // each call, since a restart replaces the runtime; a handler awaited within the same
  // expression keeps it alive long enough.
  IpcContext context() const { return IpcContext{runtime, modules, runtime}; }

  std::shared_ptr<runtime::ModuleMap> modules = std::make_shared<runtime::ModuleMap>();
};

}  // namespace orb::daemon::testing
