// What the runtime hands the signaling client to connect and to build every "register"
// message: the URL, the identity, the values copied when the configuration was built,
// and three hooks through which the client asks the runtime for fresh values (session
// token, paired devices, visibility) before each registration. A hook that is empty is
// skipped and the copied value is used instead. Each hook call makes its own future,
// which holds its own reference to the runtime.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orb/identity/device_identity.h"
#include "orb/proto/uuid.h"

namespace orb::mesh {

// One entry of a registration's "paired" list.
struct PairedKey {
  proto::Uuid device_id;
  std::vector<std::uint8_t> public_key;
  bool operator==(const PairedKey&) const = default;
};

using SessionRefreshHook = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
using PairedDevicesHook = std::function<boost::asio::awaitable<std::vector<PairedKey>>()>;
using CurrentVisibilityHook = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

struct SignalingConnectConfig {
  std::string url;
  identity::DeviceIdentity identity;
  std::optional<std::string> token;
  std::optional<std::string> visibility;
  std::optional<std::string> device_type;
  std::optional<std::string> app;  // absent when the application is "share"
  SessionRefreshHook session_refresh;
  CurrentVisibilityHook current_visibility;
  PairedDevicesHook paired_devices;
  std::shared_ptr<std::atomic<bool>> available;  // shared with the runtime
  std::optional<std::uint16_t> transfer_port;
};

}  // namespace orb::mesh
