// A responder that sends nothing: it keeps what is registered and hands out browse
// channels the test feeds by hand. In-process tests of discovery and of the runtime
// use it so that they never open a multicast socket; failures can be switched on per
// operation to see how callers take them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orb/mesh/discovery/mdns/responder.h"

namespace orb::test {

class FakeMdnsResponder final : public mesh::mdns::Responder {
 public:
  struct Calls {
    std::vector<mesh::mdns::ServiceInfo> registered;  // every register, in order
    std::vector<std::string> unregistered;
    int shutdowns = 0;
  };

  tl::expected<void, std::string> register_service(const mesh::mdns::ServiceInfo& info) override {
    std::lock_guard lock(mutex_);
    if (fail_register) return tl::unexpected(*fail_register);
    calls_.registered.push_back(info);
    live_ = info.fullname();
    return {};
  }

  tl::expected<void, std::string> unregister(std::string_view fullname) override {
    std::lock_guard lock(mutex_);
    if (fail_unregister) return tl::unexpected(*fail_unregister);
    if (!live_ || *live_ != fullname) {
      return tl::unexpected("service not registered: " + std::string(fullname));
    }
    live_.reset();
    calls_.unregistered.emplace_back(fullname);
    return {};
  }

  tl::expected<mesh::mdns::BrowseReceiver, std::string> browse(std::string_view) override {
    std::lock_guard lock(mutex_);
    if (fail_browse) return tl::unexpected(*fail_browse);
    return mesh::mdns::BrowseReceiver(channel_);
  }

  tl::expected<void, std::string> shutdown() override {
    std::lock_guard lock(mutex_);
    ++calls_.shutdowns;
    channel_->close();
    return {};
  }

  // What a browse of this responder reports next.
  void push(mesh::mdns::BrowseEvent event) { channel_->push(std::move(event)); }
  // Pushed events the browse loop has not taken yet.
  std::size_t pending() const { return channel_->queued(); }

  Calls calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool registered_now() const {
    std::lock_guard lock(mutex_);
    return live_.has_value();
  }

  // Set before the call that should fail.
  std::optional<std::string> fail_register;
  std::optional<std::string> fail_unregister;
  std::optional<std::string> fail_browse;

 private:
  mutable std::mutex mutex_;
  Calls calls_;
  std::optional<std::string> live_;
  std::shared_ptr<mesh::mdns::BrowseChannel> channel_ =
      std::make_shared<mesh::mdns::BrowseChannel>();
};

}  // namespace orb::test
