// The name of the Wi-Fi network this machine is on, for the state snapshot. It comes
// from `iw dev <interface> link` ("SSID: name") for each wireless interface, run on the
// blocking pool with a time limit, never on an async worker and never under a lock that
// anybody else needs. The answer, a name or none, is cached for 30 s on the runtime's
// clock; callers that ask while a lookup runs share its answer instead of starting
// another. A missing `iw`, a failing one, no wireless interface or no association all
// give none, cached like a name.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orb/rt/clock.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::runtime {

// A blocking lookup of the current network name.
using WifiSsidProbe = std::function<std::optional<std::string>()>;

inline constexpr std::chrono::seconds kWifiSsidCacheFor{30};
inline constexpr std::chrono::seconds kIwTimeLimit{2};

class WifiSsidCache {
 public:
  WifiSsidCache(boost::asio::any_io_executor executor, std::shared_ptr<rt::Clock> clock,
                std::shared_ptr<boost::asio::thread_pool> pool, WifiSsidProbe probe);

  // The cached name while the last lookup is less than 30 whole seconds old, else the
  // result of a fresh lookup (shared with concurrent callers).
  boost::asio::awaitable<std::optional<std::string>> current();

 private:
  struct State;
  static boost::asio::awaitable<std::optional<std::string>> look_up(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The network name in the output of `iw dev <if> link`: the part after "SSID:" of the
// first line that, trimmed, begins with "SSID:" and has a non-empty trimmed name.
std::optional<std::string> parse_iw_link_ssid(std::string_view output);

// Runs `iw dev <if> link` for every interface under /sys/class/net that has a
// "wireless" entry, each within kIwTimeLimit; the first name found.
std::optional<std::string> iw_link_ssid_probe();

}  // namespace orb::runtime
