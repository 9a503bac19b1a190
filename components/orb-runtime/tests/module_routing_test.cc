// Routing a "module" request to the named module and checking its answer, and joining
// module snapshots in name order.
#include "orb/runtime/module_routing.h"

#include <gtest/gtest.h>

#include "fake_module.h"
#include "orb/proto/ipc_response.h"
#include "runtime_fixture.h"

namespace orb::runtime {
namespace {

using testing::FakeModule;
using testing::RuntimeFixture;

proto::JsonValue object(
    std::initializer_list<std::pair<const std::string, proto::JsonValue>> members) {
  return proto::JsonValue(proto::JsonValue::Object(members));
}

class ModuleRoutingTest : public RuntimeFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(start_runtime()); }

  void add(std::string name, proto::JsonValue reply, std::optional<proto::JsonValue> snapshot) {
    auto module = std::make_shared<FakeModule>(name, std::move(reply), std::move(snapshot));
    modules[name] = module;
  }

  ModuleMap modules;
};

TEST_F(ModuleRoutingTest, ErrorTextsForUnknownNamesAndAnswersThatAreNoReply) {
  add("share", object({{"type", "nope"}}), std::nullopt);
  add("ok", object({{"type", "ok"}}), std::nullopt);
  const struct {
    std::string name;
    std::string message_prefix;  // empty: the reply is "ok"
    bool exact;
  } cases[] = {
      {"Share", "unknown module: Share", true},
      {"", "unknown module: ", true},
      {"shar", "unknown module: shar", true},
      {"share", "invalid module response: ", false},
      {"ok", "", true},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    const auto reply =
        run(route_module_request(modules, runtime, entry.name, object({{"cmd", "x"}})));
    if (entry.message_prefix.empty()) {
      EXPECT_TRUE(std::holds_alternative<proto::ipc_response::Ok>(reply));
      continue;
    }
    const auto* error = std::get_if<proto::ipc_response::Error>(&reply);
    ASSERT_NE(error, nullptr);
    if (entry.exact) {
      EXPECT_EQ(error->message, entry.message_prefix);
    } else {
      EXPECT_TRUE(error->message.starts_with(entry.message_prefix)) << error->message;
      EXPECT_GT(error->message.size(), entry.message_prefix.size());
    }
    EXPECT_FALSE(error->record.has_value());
    EXPECT_FALSE(error->diagnosis.has_value());
  }
}

TEST_F(ModuleRoutingTest, TheModuleGetsThePayloadAndItsReplyPassesUnchanged) {
  auto module = std::make_shared<FakeModule>("share",
                                             object({{"type", "error"},
                                                     {"message", "invalid share request: x"},
                                                     {"record", nullptr},
                                                     {"diagnosis", nullptr}}),
                                             std::nullopt);
  modules["share"] = module;
  const auto payload = object({{"cmd", "send"}, {"n", 3}});
  const auto reply = run(route_module_request(modules, runtime, "share", payload));
  EXPECT_EQ(module->last_payload, payload);
  const auto* error = std::get_if<proto::ipc_response::Error>(&reply);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "invalid share request: x");
}

TEST_F(ModuleRoutingTest, SnapshotsComeSortedByNameAndAbsentOnesAreSkipped) {
  add("zeta", object({}), proto::JsonValue(1));
  add("alpha", object({}), proto::JsonValue(2));
  add("alphabet", object({}), proto::JsonValue(3));
  add("quiet", object({}), std::nullopt);
  const auto snapshots = run(collect_module_snapshots(modules, runtime));
  std::vector<std::string> names;
  for (const auto& snapshot : snapshots)
    names.push_back(snapshot.module);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "alphabet", "zeta"}));
  EXPECT_TRUE(run(collect_module_snapshots(ModuleMap{}, runtime)).empty());
}

}  // namespace
}  // namespace orb::runtime
