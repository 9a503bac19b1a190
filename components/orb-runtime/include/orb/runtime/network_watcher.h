// The network watcher: notices when the machine's interface addresses change (a Wi-Fi
// switch, a cable, a VPN coming up) and records the moment in the runtime, so that a
// failure diagnosis can say the network changed less than 30 s before. It polls on every
// ping tick and does nothing else on a change. A listing that fails is skipped; the
// first successful listing of a run only sets the baseline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orb/rt/clock.h"
#include "orb/runtime/watchdog.h"

namespace orb::runtime {

class Runtime;

using InterfaceLister = std::function<std::optional<std::vector<std::string>>()>;

// Compares each successful listing with the previous one.
class NetworkChangeTracker {
 public:
  // True when `current` differs from the previous successful listing; a failed listing
  // (none) and the first one are never a change.
  bool observe(const std::optional<std::vector<std::string>>& current);

 private:
  std::optional<std::vector<std::string>> previous_;
};

// Absent without an instant; otherwise whether it lies less than 30 s before `now`
// (an instant in the future counts as now).
std::optional<bool> instant_within_30s(std::optional<rt::Clock::time_point> instant,
                                       rt::Clock::time_point now);

// Beats and lists on every tick; on a change stores now as the runtime's last network
// change and logs "network interfaces changed". `lister` defaults to
// local_interface_list.
boost::asio::awaitable<void> network_watch_task(std::shared_ptr<Runtime> runtime, BeatHandle beat,
                                                InterfaceLister lister = {});

}  // namespace orb::runtime
