// Routing a "module" request to the named module and its reply back, and joining module
// snapshots in name order.
#include "orb/runtime/module_routing.h"

#include <gtest/gtest.h>

#include "fake_module.h"
#include "orb/proto/ipc_response.h"
#include "runtime_fixture.h"

namespace orb::runtime {
namespace {

using testing::FakeModule;
using testing::RuntimeFixture;

// Fills a ModuleMap with fake modules and calls route_module_request and collect_module_snapshots
// on it over a started runtime. A request goes to the module stored under its name, and a name
// that is not in the map gives an error reply. Each test fills the map before its calls and
// compares whole replies, so a change made on the way would show.
proto::JsonValue object(
    std::initializer_list<std::pair<const std::string, proto::JsonValue>> members) {
  return proto::JsonValue(proto::JsonValue::Object(members));
}

class ModuleRoutingTest : public RuntimeFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(start_runtime()); }

  void add(std::string name, proto::IpcResponse reply, std::optional<proto::JsonValue> snapshot) {
    // The name is copied here because it is still needed as the map key below. Adding the same
    // name again replaces the earlier module.
    auto module = std::make_shared<FakeModule>(name, std::move(reply), std::move(snapshot));
    modules[name] = module;
  }

  ModuleMap modules;
};

TEST_F(ModuleRoutingTest, UnknownNamesAreErrorsNamingThemAndKnownOnesGetTheModulesReply) {
  add("share", proto::ipc_error_response("from share"), std::nullopt);
  add("ok", proto::ipc_response::Ok{}, std::nullopt);
  const struct {
    std::string name;
    proto::IpcResponse reply;  // an error here carries no failure record and no diagnosis
  } cases[] = {
      {"Share", proto::ipc_error_response("unknown module: Share")},
      {"", proto::ipc_error_response("unknown module: ")},
      {"shar", proto::ipc_error_response("unknown module: shar")},
      {"share", proto::ipc_error_response("from share")},
      {"ok", proto::ipc_response::Ok{}},
  };
  // "Share" and "shar" are near misses of a registered name: the lookup ignores neither case nor a
  // missing letter.
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(run(route_module_request(modules, runtime, entry.name, object({{"cmd", "x"}}))),
              entry.reply);
  }
}

TEST_F(ModuleRoutingTest, TheModuleGetsThePayloadAndItsReplyPassesUnchanged) {
  const proto::IpcResponse started = proto::ipc_response::Module{
      "share", object({{"type", "transfer_started"},
                       {"transfer_id", "6f1c1e0a-8d3e-4f5b-9a77-2b1d3c4e5f60"}})};
  // Held here as a FakeModule, so that last_payload can be read after the call; add() hands out no
  // such pointer.
  auto module = std::make_shared<FakeModule>("share", started, std::nullopt);
  modules["share"] = module;
  const auto payload = object({{"cmd", "send"}, {"n", 3}});
  const auto reply = run(route_module_request(modules, runtime, "share", payload));
  EXPECT_EQ(module->last_payload, payload);
  EXPECT_EQ(reply, started);
}

TEST_F(ModuleRoutingTest, SnapshotsComeSortedByNameAndAbsentOnesAreSkipped) {
  const proto::IpcResponse ok = proto::ipc_response::Ok{};
  // Added out of order. "alpha" is a prefix of "alphabet" and has to come before it, and "quiet"
  // has no snapshot to give.
  add("zeta", ok, proto::JsonValue(1));
  add("alpha", ok, proto::JsonValue(2));
  add("alphabet", ok, proto::JsonValue(3));
  add("quiet", ok, std::nullopt);
  const auto snapshots = run(collect_module_snapshots(modules, runtime));
  std::vector<std::string> names;
  for (const auto& snapshot : snapshots)
    names.push_back(snapshot.module);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "alphabet", "zeta"}));
  // A map without modules gives an empty list, not an error.
  EXPECT_TRUE(run(collect_module_snapshots(ModuleMap{}, runtime)).empty());
}

}  // namespace
}  // namespace orb::runtime
