// What the runtime hands the signaling client to connect and to build every "register"
// message: the URL, the identity, the values copied when the configuration was built,
// and three hooks through which the client asks the runtime for fresh values (session
// token, paired devices, visibility) before each registration. A hook that is empty is
// skipped and the copied value is used instead. Each hook call makes its own future,
// which holds its own reference to the runtime.
//
// The environment carries what a test replaces: the clock every limit of the client
// runs on (connect, registration wait, ping period, traffic deadline, back-off, request
// time limit, TURN refusal hold), the wall clock the TURN expiry is read against, and
// extra trust anchors for wss (a test CA), which are added to the system's roots and
// never switch verification off.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orb/identity/device_identity.h"
#include "orb/proto/uuid.h"
#include "orb/rt/clock.h"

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

// Every time limit of one client, all on its clock.
struct SignalingTimings {
  rt::Clock::duration ping_interval = std::chrono::milliseconds(5000);
  // The connect limit and the longest silence tolerated from the server.
  rt::Clock::duration traffic_deadline = std::chrono::milliseconds(12000);
  rt::Clock::duration registration_wait = std::chrono::seconds(10);
  rt::Clock::duration backoff_start = std::chrono::seconds(1);
  rt::Clock::duration backoff_cap = std::chrono::seconds(30);
  rt::Clock::duration request_timeout = std::chrono::seconds(30);
  // How long the closing handshake may take before the socket is simply closed.
  rt::Clock::duration close_wait = std::chrono::seconds(2);
  rt::Clock::duration turn_refusal_hold = std::chrono::seconds(600);
  rt::Clock::duration turn_possession_wait = std::chrono::seconds(30);

  // The ping period and traffic deadline of the health policy, the rest as above.
  static SignalingTimings from_health_policy();
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// PEM certificates trusted for wss in addition to the system's roots.
struct SignalingTrust {
  std::vector<std::string> extra_roots_pem;
};

struct SignalingEnvironment {
  std::shared_ptr<rt::Clock> clock;  // none: the steady clock
  WallClock wall_clock;              // none: the system clock
  SignalingTimings timings = SignalingTimings::from_health_policy();
  SignalingTrust trust;
  // Where the loop and its tasks run; none: the executor of the connecting task.
  std::optional<boost::asio::any_io_executor> executor;
};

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
  // QUIC answers on the transfer port: the registration says "quic".
  bool quic_on_transfer_port = false;
  SignalingEnvironment environment = {};
};

}  // namespace orb::mesh
