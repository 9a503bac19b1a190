// A service module whose answers the test chooses: a fixed reply to every request and a
// fixed snapshot or none.
#pragma once

#include <optional>
#include <string>

#include "orb/runtime/service_module.h"

namespace orb::runtime::testing {

// Keeps the payload of the latest request in last_payload and answers with the reply given at
// construction, so a test can check both directions of a routed request. start finishes at once
// without doing anything, and snapshot pairs the module's own name with the stored value.
class FakeModule final : public ServiceModule {
 public:
  FakeModule(std::string name, proto::IpcResponse reply, std::optional<proto::JsonValue> snapshot)
      : name_(std::move(name)), reply_(std::move(reply)), snapshot_(std::move(snapshot)) {}

  std::string_view name() const override { return name_; }
  boost::asio::awaitable<proto::IpcResponse> handle(proto::JsonValue payload,
                                                     const std::shared_ptr<Runtime>&) override {
    last_payload = std::move(payload);
    // Copied out of the member, not moved, so a second request gets the same answer.
    co_return reply_;
  }
  boost::asio::awaitable<void> start(std::shared_ptr<ServiceModule>,
                                     std::shared_ptr<Runtime>) override {
    co_return;
  }
  boost::asio::awaitable<std::optional<proto::ModuleSnapshot>> snapshot(
      const std::shared_ptr<Runtime>&) override {
    if (!snapshot_) co_return std::nullopt;
    co_return proto::ModuleSnapshot{name_, *snapshot_};
  }

  std::optional<proto::JsonValue> last_payload;

 private:
  std::string name_;
  proto::IpcResponse reply_;
  std::optional<proto::JsonValue> snapshot_;
};

}  // namespace orb::runtime::testing
