/*
 * Runs at most one challenge probe at a time and limits how many may start within a sliding
 * window. An offer starts a probe when the gate is idle; during a probe it is stored in a single
 * waiting slot, which the running coroutine empties when its probe ends. The start times, the
 * running flag and the slot are shared under one mutex. The gate has to be owned by a shared_ptr,
 * because the coroutine holds on to it.
 */
#include "orb/mesh/signaling/net_challenge_gate.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"

namespace orb::mesh {

namespace asio = boost::asio;

std::shared_ptr<NetChallengeGate> NetChallengeGate::create(asio::any_io_executor executor,
                                                           rt::Clock& clock, Probe probe) {
  return std::make_shared<NetChallengeGate>(std::move(executor), clock, std::move(probe));
}

NetChallengeGate::NetChallengeGate(asio::any_io_executor executor, rt::Clock& clock, Probe probe)
    : executor_(std::move(executor)), clock_(clock), probe_(std::move(probe)) {}

bool NetChallengeGate::take_start_locked() {
  const auto now = clock_.now();
  // A start exactly one window old no longer counts. Refused attempts are not recorded, so they do
  // not prolong the limit.
  while (!starts_.empty() && now - starts_.front() >= kNetChallengeWindow)
    starts_.pop_front();
  if (starts_.size() >= kNetChallengeBurst) return false;
  starts_.push_back(now);
  return true;
}

void NetChallengeGate::refuse_locked() {
  const auto now = clock_.now();
  // A burst ends after a whole window without refusals.
  const bool opens = !last_refusal_ || now - *last_refusal_ >= kNetChallengeWindow;
  last_refusal_ = now;
  if (!opens) return;
  log::warn(kSignalingLogTarget, "net_challenge dropped: too many in a short time",
            {{"limit", kNetChallengeBurst}, {"window_secs", kNetChallengeWindow.count()}});
}

void NetChallengeGate::offer(Challenges challenges) {
  std::lock_guard lock(mutex_);
  if (running_) {
    // The newest offer wins: if B and then C arrive during A, B is dropped and C runs next.
    waiting_ = std::move(challenges);
    return;
  }
  if (!take_start_locked()) {
    refuse_locked();
    return;
  }
  running_ = true;
  asio::co_spawn(executor_, run(std::move(challenges)), asio::detached);
}

asio::awaitable<void> NetChallengeGate::run(Challenges first) {
  // The gate stays alive while a probe of it runs, whatever became of its session.
  auto self = shared_from_this();
  Challenges challenges = std::move(first);
  for (;;) {
    co_await probe_(std::move(challenges));
    // Taken after the probe and released at the end of the pass, so it is never held across the
    // co_await. Checking the slot and clearing running_ under one lock keeps an offer from being
    // stored with nobody left to run it.
    std::lock_guard lock(mutex_);
    if (!waiting_) {
      running_ = false;
      co_return;
    }
    challenges = std::move(*waiting_);
    waiting_.reset();
    if (!take_start_locked()) {
      refuse_locked();
      running_ = false;
      co_return;
    }
  }
}

}  // namespace orb::mesh
