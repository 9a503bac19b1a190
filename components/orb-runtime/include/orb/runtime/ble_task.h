// The supervised task "ble": keeps the Bluetooth LE backend as the settings ask. With
// Bluetooth discovery off it runs none and reports "unavailable"; on, it runs a backend
// that scans, and also advertises this device while it is visible to everyone. A
// change of either wish, or a scan that stops by itself (5 s later), starts a new
// backend; a start that fails is tried again a minute later, or at once when the
// discovery setting changes, and the task reports "unavailable" meanwhile. What the
// backend hears goes through the discovery event loop as mechanism Ble.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "orb/runtime/watchdog.h"

namespace orb::runtime {

class Runtime;

inline constexpr auto kBleRetryPause = std::chrono::seconds(60);
inline constexpr auto kBleRestartPause = std::chrono::seconds(5);

// The task body; never returns on its own.
boost::asio::awaitable<void> ble_loop(std::shared_ptr<Runtime> runtime, BeatHandle beat);

}  // namespace orb::runtime
