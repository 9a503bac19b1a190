// The network watcher's change detection and loop.
#include "orb/runtime/network_watcher.h"

#include "orb/log/log.h"
#include "orb/mesh/net/network_interfaces.h"
#include "orb/runtime/runtime.h"
#include "orb/runtime/supervised_loop.h"

namespace orb::runtime {
namespace {

using namespace std::chrono_literals;

// Polls the interface list on a heartbeat and stamps last_network_change when it differs from the
// previous one. The tracker lives across ticks, and instant_within_30s turns the stamp into a
// recent-change hint.
constexpr std::string_view kNetworkLogTarget = "orb_runtime::network";

}  // namespace

bool NetworkChangeTracker::observe(const std::optional<std::vector<std::string>>& current) {
  // A failed listing keeps the old baseline, so a, failure, b still counts as a change.
  if (!current) return false;
  // The first listing merely sets the baseline. Order matters: {a, b} followed by {b, a} is a
  // change.
  const bool changed = previous_ && *previous_ != *current;
  previous_ = current;
  return changed;
}

std::optional<bool> instant_within_30s(std::optional<rt::Clock::time_point> instant,
                                       rt::Clock::time_point now) {
  if (!instant) return std::nullopt;
  // A stamp in the future counts as age zero and so as recent; exactly 30 s does not.
  const auto age = *instant > now ? rt::Clock::duration::zero() : now - *instant;
  return age < 30s;
}

boost::asio::awaitable<void> network_watch_task(std::shared_ptr<Runtime> runtime, BeatHandle beat,
                                                InterfaceLister lister) {
  if (!lister) lister = mesh::local_interface_list;
  NetworkChangeTracker tracker;
  auto step = [&]() -> boost::asio::awaitable<void> {
    const auto current = lister();
    if (!tracker.observe(current)) co_return;
    {
      auto change = co_await runtime->last_network_change.write();
      *change = runtime->clock->now();
    }
    log::info(kNetworkLogTarget, "network interfaces changed", {{"interfaces", current->size()}});
  };
  co_await beat_each_tick(std::move(beat), heartbeat_interval(), std::move(step));
}

}  // namespace orb::runtime
