// Stand-in for the body of the supervised Bluetooth task, whose subsystem is not built
// yet; its issue replaces this file and its source. It does the least the task allows:
// it beats on every ping tick (so the watchdog shows the truth: the task runs), reports
// "unavailable" because there is no Bluetooth layer, and otherwise idles.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "orb/runtime/watchdog.h"

namespace orb::runtime {

class Runtime;

// Beats on every tick of the ping timer until the stop flag is set, doing nothing else.
boost::asio::awaitable<void> beat_and_idle(BeatHandle beat);

// Writes the status note "unavailable", then beats and idles.
boost::asio::awaitable<void> ble_loop(std::shared_ptr<Runtime> runtime, BeatHandle beat);

}  // namespace orb::runtime
