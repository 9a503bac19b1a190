// The network-observation probes of one signaling connection. A server (or whoever
// speaks for it) can send "net_challenge" as often as it likes, and each probe holds a
// lookup, a connection and a request for up to five seconds, so probes are not simply
// started per message: one runs at a time, a challenge arriving meanwhile waits in the
// place of any older waiting one (the newest is the one worth answering), and at most
// kNetChallengeBurst probes start in any kNetChallengeWindow. Challenges beyond that
// are dropped, with one WARN per burst:
// "net_challenge dropped: too many in a short time" {limit, window_secs}.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "orb/rt/clock.h"

namespace orb::mesh {

inline constexpr std::size_t kNetChallengeBurst = 4;
inline constexpr std::chrono::seconds kNetChallengeWindow{60};

class NetChallengeGate : public std::enable_shared_from_this<NetChallengeGate> {
 public:
  using Challenges = std::vector<std::vector<std::uint8_t>>;
  using Probe = std::function<boost::asio::awaitable<void>(Challenges)>;

  // `clock` must outlive the gate and every probe it starts.
  static std::shared_ptr<NetChallengeGate> create(boost::asio::any_io_executor executor,
                                                  rt::Clock& clock, Probe probe);

  // Starts a probe for the challenges, keeps them for after the running one, or drops
  // them (see above).
  void offer(Challenges challenges);

  NetChallengeGate(boost::asio::any_io_executor executor, rt::Clock& clock, Probe probe);

 private:
  // Under mutex_: whether another start fits the window now, noting it when it does.
  bool take_start_locked();
  void refuse_locked();
  boost::asio::awaitable<void> run(Challenges first);

  boost::asio::any_io_executor executor_;
  rt::Clock& clock_;
  Probe probe_;
  std::mutex mutex_;
  bool running_ = false;
  std::optional<Challenges> waiting_;
  std::deque<rt::Clock::time_point> starts_;
  std::optional<rt::Clock::time_point> last_refusal_;
};

}  // namespace orb::mesh
