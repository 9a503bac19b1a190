// A started share module over a real runtime: the runtime's own in-process fixture (a
// manual clock, a fresh data directory with identity.db) and the module built in the same
// directory (share.db, transfer_state.db) and started with it, as the service does.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "orb/proto/ipc_response.h"
#include "orb/proto/json_reader.h"
#include "orb/share/module/share_module.h"
#include "runtime_fixture.h"

namespace orb::share::testing {

// A share module for the device "workbench", built in `data_dir` and not yet started;
// null (with a failure reported) when it cannot be built.
inline std::shared_ptr<ShareModule> workbench_module(const std::filesystem::path& data_dir,
                                                     const boost::asio::any_io_executor& executor) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(9);
  identity::DeviceIdentity identity{proto::Uuid{}, "workbench",
                                    identity::DeviceSigningKey::from_secret(secret), 1700000000};
  auto built = share_module_new(identity, data_dir / "Downloads", data_dir, executor);
  EXPECT_TRUE(built) << built.error().display();
  return built ? *built : nullptr;
}

class ShareRuntimeFixture : public runtime::testing::RuntimeFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_runtime());
    module = workbench_module(data_dir.path(), runtime->executor);
    ASSERT_TRUE(module);
    runtime::runtime_set_report_id_sink(*runtime, module);
    run_void(module->start(module, runtime));
  }

  void TearDown() override {
    module.reset();
    RuntimeFixture::TearDown();
  }

  // The reply to one request payload, as the IPC dispatcher hands it to the client.
  proto::IpcResponse request(const std::string& payload) {
    auto value = proto::parse_json_value(payload);
    EXPECT_TRUE(value) << payload;
    if (!value) return proto::ipc_error_response("(bad payload)");
    return run(module->handle(std::move(*value), runtime));
  }

  std::shared_ptr<ShareModule> module;
};

}  // namespace orb::share::testing
