/*
 * Turns a run of failed accepts into growing pauses: a shortage takes the current wait and doubles
 * the next one, and a successful accept resets both the wait and the burst flag.
 */
#include "accept_backoff.h"

#include <algorithm>
#include <cerrno>

namespace orb::daemon {
namespace {

constexpr std::chrono::milliseconds kFirstWait{100};
constexpr std::chrono::milliseconds kLongestWait{1000};

}  // namespace

bool accept_error_is_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

std::optional<AcceptBackoff::Pause> AcceptBackoff::on_failure(int error) {
  if (!accept_error_is_shortage(error)) return std::nullopt;
  // Built before the state changes, so successive failures get 100, 200, 400, 800 and then 1000
  // ms, the first alone flagged.
  const Pause pause{next_wait_, !in_burst_};
  in_burst_ = true;
  next_wait_ = std::min(next_wait_ * 2, kLongestWait);
  return pause;
}

void AcceptBackoff::on_success() {
  in_burst_ = false;
  next_wait_ = kFirstWait;
}

}  // namespace orb::daemon
