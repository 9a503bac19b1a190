/*
 * Gathers this device's QUIC endpoints, keeps one set warm for reuse and retires old sets once
 * they are idle. Requests go through gather_endpoint_set, which returns the cached set, waits for
 * a gather already running, or takes the gather role and either adds relays to the warm set or
 * builds a fresh one. A generation counter, raised by cooling and by shutdown, keeps a gather that
 * began earlier from storing its result as warm. Tasks and endpoint state have separate mutexes,
 * which are taken one after the other and released before any suspension.
 */
#include "orb/mesh/connection/quic_exchange.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "orb/log/log.h"
#include "orb/mesh/candidates/accept_step.h"
#include "orb/mesh/connection/turn_server_address.h"
#include "orb/mesh/connection/turn_server_entry.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/mesh/net/socket_address.h"
#include "orb/mesh/quic/endpoint.h"
#include "orb/mesh/quic/local_addresses.h"
#include "orb/rt/concurrent_wait.h"

namespace orb::mesh {

namespace asio = boost::asio;

namespace {

std::size_t candidates_over(const EndpointSet& set) {
  std::size_t count = 0;
  if (set) {
    for (const auto& entry : *set) count += entry->candidates.size();
  }
  return count;
}

std::size_t relayed_in(const EndpointSet& set) {
  std::size_t count = 0;
  if (set) {
    for (const auto& entry : *set) count += entry->relayed() ? 1 : 0;
  }
  return count;
}

// Relies on each endpoint's own count; entries without an endpoint add nothing.
std::size_t open_connections(const std::vector<std::shared_ptr<const BoundEndpoint>>& set) {
  std::size_t open = 0;
  for (const auto& entry : set) {
    if (entry->endpoint) open += entry->endpoint->connection_count();
  }
  return open;
}

// Builds a new vector instead of extending `hosts`, because the host set is shared and is later
// recognised by its pointer. The endpoints themselves are shared between both, not copied. Null
// relay slots are left out, so the result may be empty but is never null.
EndpointSet endpoint_set_of(const EndpointSet& hosts, const RelayedSlots& slots) {
  auto set = std::make_shared<std::vector<std::shared_ptr<const BoundEndpoint>>>();
  if (hosts) set->assign(hosts->begin(), hosts->end());
  if (slots.ipv4) set->push_back(slots.ipv4);
  if (slots.ipv6) set->push_back(slots.ipv6);
  return set;
}

}  // namespace

StunTurnConfig stun_turn_config_from(const TurnCredentials& credentials) {
  return StunTurnConfig{credentials, credentials.stun_server};
}

// An empty list gives (false, false), which a gather takes as no relay wanted in either family.
std::pair<bool, bool> offer_candidate_families(const std::vector<Candidate>& candidates) {
  bool ipv4 = false;
  bool ipv6 = false;
  for (const auto& candidate : candidates) {
    if (candidate.addr.address.is_v4()) {
      ipv4 = true;
    } else {
      ipv6 = true;
    }
  }
  return {ipv4, ipv6};
}

// The exchange must be owned by a shared pointer, since its methods call shared_from_this. A
// missing clock is filled in here, and the rest of the class uses it without testing for null.
std::shared_ptr<QuicExchange> QuicExchange::create(QuicExchangeConfig config,
                                                   rt::BoundedSender<AcceptedPeer> accepted_tx) {
  if (!config.clock) config.clock = std::make_shared<rt::SteadyClock>();
  return std::shared_ptr<QuicExchange>(new QuicExchange(std::move(config), std::move(accepted_tx)));
}

QuicExchange::QuicExchange(QuicExchangeConfig config, rt::BoundedSender<AcceptedPeer> accepted_tx)
    : config_(std::move(config)),
      accepted_tx_(std::move(accepted_tx)),
      answer_budget_(kExchangeBudgetWindow, kAnswerBudgetLimit),
      punch_back_budget_(kExchangeBudgetWindow, kPunchBackBudgetLimit) {}

// An empty argument leaves the last known configuration in force. `changed` decides about the log
// line alone; the new value is stored either way, so renewed credentials for the same server still
// take effect.
void QuicExchange::set_ice_config(std::optional<StunTurnConfig> config) {
  if (!config) return;
  std::lock_guard lock(stun_turn_mutex_);
  const bool changed = !stun_turn_ || stun_turn_->stun != config->stun ||
                       stun_turn_->relay.turn_server != config->relay.turn_server;
  if (changed) {
    // Only the server texts: the relay's user name and credential stay out of the log.
    log::debug(kQuicExchangeLogTarget, "STUN/TURN configuration for QUIC candidate gathering changed",
               {{"stun", config->stun.value_or("")}, {"relay", config->relay.turn_server}});
  }
  stun_turn_ = std::move(config);
}

// Hands out a copy, so a gather can go on using it across suspensions without holding the lock.
std::optional<StunTurnConfig> QuicExchange::stun_turn() const {
  std::lock_guard lock(stun_turn_mutex_);
  return stun_turn_;
}

// Swaps in a new shared object instead of changing the old one, so a punch-back that is waiting on
// the previous gate finishes with it.
void QuicExchange::set_punch_back_gate(PunchBackGate gate) {
  std::lock_guard lock(gate_mutex_);
  gate_ = std::make_shared<const PunchBackGate>(std::move(gate));
}

std::shared_ptr<const PunchBackGate> QuicExchange::punch_back_gate() const {
  std::lock_guard lock(gate_mutex_);
  return gate_;
}

// Claims one of a fixed number of slots, or returns null without waiting. A failed exchange
// reloads `now`, so the limit is checked again before each new try. The counter is shared with the
// permit and not reached through the exchange, so a permit may outlive the exchange.
std::shared_ptr<void> QuicExchange::punch_back_permit_try() {
  auto running = punch_backs_running_;
  std::size_t now = running->load();
  do {
    if (now >= kPunchBacksInFlight) return nullptr;
  } while (!running->compare_exchange_weak(now, now + 1));
  struct Permit {
    std::shared_ptr<std::atomic<std::size_t>> running;
    // The test covers a permit that is destroyed before its counter was filled in.
    ~Permit() {
      if (running) running->fetch_sub(1);
    }
  };
  auto permit = std::make_shared<Permit>();
  permit->running = std::move(running);
  return permit;
}

bool QuicExchange::answer_budget_admit(const proto::Uuid& device_id) {
  std::lock_guard lock(answer_budget_mutex_);
  return answer_budget_.admit(device_id, config_.clock->now());
}

bool QuicExchange::punch_back_budget_admit(const proto::Uuid& device_id) {
  std::lock_guard lock(punch_back_budget_mutex_);
  return punch_back_budget_.admit(device_id, config_.clock->now());
}

// A missing relay matters just for a family the caller wants. With the IPv6 relay alone pending, a
// request for IPv4 sees nothing pending and can use the set as it is.
bool QuicExchange::pending_for(const WarmSet& warm, bool want_ipv4, bool want_ipv6) const {
  return (warm.relay_pending_v4 && want_ipv4) || (warm.relay_pending_v6 && want_ipv6);
}

// Two ages are checked. `refreshed_at` moves forward with each NAT refresh, so a set that is kept
// alive stays usable; `gathered_at` never moves, so refreshing cannot carry a set past the maximum
// age.
bool QuicExchange::warm_set_fresh(const WarmSet& warm, rt::Clock::time_point now) const {
  return now - warm.refreshed_at < config_.timings.reuse_window && now - warm.gathered_at < config_.timings.warm_max_age;
}

// Gives out a set whose relay for a wanted family is still missing. Its age is measured from the
// gather and not from the last refresh, a stricter test than warm_set_fresh. Null sends the caller
// on to warm_set_ready and then to a gather.
EndpointSet QuicExchange::warm_set_for_pending_relay(bool has_ipv4, bool has_ipv6) const {
  const auto now = config_.clock->now();
  std::lock_guard lock(state_mutex_);
  if (!warm_ || !pending_for(*warm_, has_ipv4, has_ipv6)) return nullptr;
  if (now - warm_->gathered_at >= config_.timings.reuse_window) return nullptr;
  return warm_->endpoint_set;
}

// The counterpart of warm_set_for_pending_relay: it refuses a set with a relay still pending in a
// wanted family, so its result can be sent as a complete answer.
EndpointSet QuicExchange::warm_set_ready(bool has_ipv4, bool has_ipv6) const {
  const auto now = config_.clock->now();
  std::lock_guard lock(state_mutex_);
  if (!warm_ || pending_for(*warm_, has_ipv4, has_ipv6) || !warm_set_fresh(*warm_, now)) return nullptr;
  return warm_->endpoint_set;
}

WarmTickDecision QuicExchange::warm_tick_check() const {
  const auto now = config_.clock->now();
  std::lock_guard lock(state_mutex_);
  if (!warm_) return {WarmTickDecision::Kind::Regather, nullptr};
  const WarmTickDecision refresh{WarmTickDecision::Kind::Refresh, warm_->host_endpoints};
  // With a gather already running, a rebuild would be a second one, so this tick merely keeps the
  // NAT mappings open.
  if (gather_in_flight_) return refresh;
  // Rebuilding starts two ticks ahead of the age limit, so a send does not meet an expired set.
  // With a tick of 10 and a limit of 100, an age of 79 gives 99 and refreshes, while 80 gives 100
  // and goes on towards a rebuild.
  if (now - warm_->gathered_at + 2 * config_.timings.warm_tick < config_.timings.warm_max_age) return refresh;
  // A set whose relays both wait for a peer is refreshed, never rebuilt: rebuilding
  // would take nothing more.
  if (warm_->relay_pending_v4 && warm_->relay_pending_v6) return refresh;
  return {WarmTickDecision::Kind::Rebuild, nullptr};
}

// Compares pointers, because the warm set may have been replaced since the refresh was decided.
// Stamping the new set for packets sent from the old one would make it look fresher than it is.
void QuicExchange::warm_set_refreshed(const EndpointSet& host_endpoints) {
  const auto now = config_.clock->now();
  std::lock_guard lock(state_mutex_);
  if (warm_ && warm_->host_endpoints == host_endpoints) warm_->refreshed_at = now;
}

std::optional<WarmSet> QuicExchange::warm() const {
  std::lock_guard lock(state_mutex_);
  return warm_;
}

std::uint64_t QuicExchange::warm_generation() const {
  std::lock_guard lock(state_mutex_);
  return warm_generation_;
}

std::size_t QuicExchange::retired_tracked() const {
  std::lock_guard lock(state_mutex_);
  return retired_sets_.size();
}

bool QuicExchange::gather_in_flight() const {
  std::lock_guard lock(state_mutex_);
  return gather_in_flight_.has_value();
}

// The caller must hold state_mutex_. The first pass drops sets that are gone, or past their grace
// with no open connection; the second enforces the cap, oldest first, which works because entries
// are appended in order of retirement. Dropping an entry stops the tracking and closes nothing:
// the list holds weak references, and the retire task owns the set.
void QuicExchange::retired_sets_trim(rt::Clock::time_point now) {
  std::erase_if(retired_sets_, [&](const RetiredEntry& entry) {
    auto set = entry.set.lock();
    if (!set) return true;
    return now - entry.retired_at >= config_.timings.retire_grace && open_connections(*set) == 0;
  });
  while (retired_sets_.size() > kRetiredSetsKept) {
    auto oldest = retired_sets_.front().set.lock();
    const std::size_t open = oldest ? open_connections(*oldest) : 0;
    retired_sets_.erase(retired_sets_.begin());
    log::debug(kQuicExchangeLogTarget, "forgetting the oldest retired QUIC endpoint set; too many are being tracked",
               {{"open", open}});
  }
}

// The task gets its own copy of the set, so the set is still at hand if spawning is refused. That
// happens after shutdown, when no task may run to wait for idleness, and the endpoints are closed
// at once.
void QuicExchange::retire(EndpointSet host_endpoints) {
  if (!spawn_tracked(quic_endpoint_set_retire(config_.timings.retire_grace, host_endpoints, config_.clock))) {
    endpoint_close_retired(host_endpoints);
  }
}

void QuicExchange::accept_on(EndpointSet set) {
  if (!set || set->empty()) return;
  spawn_tracked(quic_host_endpoints_accept(std::move(set), accepted_tx_));
}

// Returns false once shutdown has begun; the task is then destroyed without having started.
// Finished handles are removed on each call, which keeps the list from growing with every gather.
bool QuicExchange::spawn_tracked(asio::awaitable<void> task) {
  std::lock_guard lock(tasks_mutex_);
  if (shut_down_) return false;
  std::erase_if(tasks_, [](const rt::TaskHandle<void>& running) { return running.is_finished(); });
  tasks_.push_back(rt::spawn(config_.executor, std::move(task)));
  return true;
}

// The flag is set in the same locked section that empties the task list, so no task can slip in
// between. Raising the generation catches a gather still in progress: it sees itself as cooled,
// and the retire that follows closes its endpoints directly. Aborting and closing happen with the
// locks released.
void QuicExchange::shutdown() {
  std::vector<rt::TaskHandle<void>> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    shut_down_ = true;
    tasks = std::move(tasks_);
    tasks_.clear();
    if (warm_task_) tasks.push_back(std::move(*warm_task_));
    warm_task_.reset();
  }
  for (const auto& task : tasks) task.abort();
  std::vector<EndpointSet> held;
  {
    std::lock_guard lock(state_mutex_);
    ++warm_generation_;
    if (warm_) held.push_back(warm_->host_endpoints);
    warm_.reset();
    for (const auto& entry : retired_sets_) {
      if (auto set = entry.set.lock()) held.push_back(std::move(set));
    }
    retired_sets_.clear();
  }
  for (const auto& set : held) endpoint_close_retired(set);
  log::debug(kQuicExchangeLogTarget, "the candidate exchange stopped; its endpoints are closed",
             {{"tasks", tasks.size()}, {"sets", held.size()}});
}

// Starts the warm task unless one is still running, so repeated requests are harmless. Without a
// STUN/TURN configuration nothing is started, and the caller has to ask again after setting one.
void QuicExchange::pregather_request() {
  if (!stun_turn()) {
    log::debug(kQuicExchangeLogTarget,
               "not pre-gathering: no STUN/TURN configuration yet, so a warm gather would cache host-only candidates");
    return;
  }
  std::lock_guard lock(tasks_mutex_);
  if (shut_down_ || (warm_task_ && !warm_task_->is_finished())) return;
  auto self = shared_from_this();
  // The exchange is passed as a parameter and not captured. A coroutine keeps its parameters in
  // its frame, while captures live in the lambda object, which is gone after this statement. The
  // task thereby holds a strong reference to the exchange for as long as it runs.
  warm_task_.emplace(rt::spawn(config_.executor, [](std::shared_ptr<QuicExchange> exchange) -> asio::awaitable<void> {
    co_await exchange->warm_task();
  }(std::move(self))));
}

// Gathers once and then wakes on every tick to refresh, rebuild or gather again. A failure is
// logged and left for a later tick, so a device that is briefly offline recovers by itself.
asio::awaitable<void> QuicExchange::warm_task() {
  // Read before the first gather, so that a cooling during that gather is noticed too.
  const std::uint64_t started_generation = warm_generation();
  auto first = co_await gather_endpoint_set(true, true, true);
  if (first) {
    log::debug(kQuicExchangeLogTarget, "pre-gathered this device's QUIC candidates", {{"candidates", candidates_over(*first)}});
  } else {
    log::debug(kQuicExchangeLogTarget, "could not pre-gather this device's QUIC candidates",
               {{"error", first.error().display()}});
  }
  for (;;) {
    co_await config_.clock->sleep_for(config_.timings.warm_tick);
    if (warm_generation() != started_generation) {
      log::debug(kQuicExchangeLogTarget, "this device was cooled; its warm QUIC endpoints stop refreshing");
      co_return;
    }
    const auto decision = warm_tick_check();
    switch (decision.kind) {
      case WarmTickDecision::Kind::Refresh:
        // The set is stamped as refreshed just when at least one refresh went out. Otherwise its
        // reuse window runs out and the set stops being handed out.
        if (quic_nat_mapping_refresh(decision.host_endpoints) > 0) warm_set_refreshed(decision.host_endpoints);
        break;
      case WarmTickDecision::Kind::Rebuild: {
        log::debug(kQuicExchangeLogTarget,
                   "this device's warm QUIC endpoints are near their age limit; rebuilding them before a send has to");
        std::uint64_t generation = 0;
        {
          // The role is claimed by hand because gather_endpoint_set would simply return the
          // present set, which still counts as fresh. The flag is tested again since the decision
          // was made under an earlier lock; if another gather has begun, `break` leaves the switch
          // until the next tick.
          std::lock_guard lock(state_mutex_);
          if (gather_in_flight_) break;
          gather_in_flight_.emplace(false);
          generation = warm_generation_;
        }
        // Must directly follow the claim. Its destructor gives the role back on every way out,
        // cancellation included; a role never released would leave later gathers waiting for good.
        GatherRole role(shared_from_this());
        auto rebuilt = co_await gather_fresh_set(true, true, true, generation);
        if (!rebuilt) {
          log::debug(kQuicExchangeLogTarget, "could not rebuild this device's warm QUIC endpoints",
                     {{"error", rebuilt.error().display()}});
        }
        break;
      }
      case WarmTickDecision::Kind::Regather: {
        auto again = co_await gather_endpoint_set(true, true, true);
        if (!again) {
          log::debug(kQuicExchangeLogTarget, "could not re-gather this device's QUIC candidates",
                     {{"error", again.error().display()}});
        }
        break;
      }
    }
  }
}

// Drops the warm set but lets its connections finish. The generation goes up even when nothing is
// warm, so a gather under way at this moment does not bring a warm set back. Relayed endpoints
// stay in `relayed_` for the next gather.
void QuicExchange::cool_endpoints() {
  {
    std::lock_guard lock(tasks_mutex_);
    if (warm_task_) warm_task_->abort();
    warm_task_.reset();
  }
  std::optional<WarmSet> taken;
  {
    const auto now = config_.clock->now();
    std::lock_guard lock(state_mutex_);
    ++warm_generation_;
    taken = std::move(warm_);
    // Moving from an optional leaves it engaged with a moved-from value, so without this reset the
    // exchange would still seem to have a warm set.
    warm_.reset();
    if (taken) {
      retired_sets_.push_back({taken->host_endpoints, now});
      retired_sets_trim(now);
    }
  }
  if (!taken) {
    log::debug(kQuicExchangeLogTarget, "nothing to cool: this device has no gathered QUIC endpoints");
    return;
  }
  log::debug(kQuicExchangeLogTarget, "dropping this device's warm QUIC endpoints; they will be released once idle");
  retire(std::move(taken->host_endpoints));
}

// No configuration means no relay at all. An allocator given in the config takes precedence over
// the built-in one.
std::optional<RelayGatherConfig> QuicExchange::relay_gather_config(const std::optional<StunTurnConfig>& config) {
  if (!config) return std::nullopt;
  RelayGatherConfig made;
  made.relay = config->relay.turn_server;
  if (config_.relay_allocate) {
    made.allocate = config_.relay_allocate(*config);
  } else {
    auto entry = turn_server_entry(config->relay);
    if (!entry) {
      // A malformed TURN entry does not fail the gather. It becomes an allocator that reports the
      // error text for whichever family is asked, so host endpoints can still be offered.
      made.allocate = [text = entry.error().display()](RelayFamily)
          -> asio::awaitable<tl::expected<std::shared_ptr<RelaySocket>, std::string>> {
        co_return tl::unexpected(text);
      };
    } else {
      TurnServerAddressEnvironment environment;
      environment.clock = config_.clock;
      environment.allocate.extra_roots_pem = config_.extra_roots_pem;
      made.allocate = quic_relay_allocate(std::move(*entry), std::move(environment));
    }
  }
  // The accept callback holds a weak reference, so it does not keep the exchange alive; once the
  // exchange is gone the callback does nothing.
  std::weak_ptr<QuicExchange> weak = weak_from_this();
  made.accept = [weak](EndpointSet set) {
    if (auto exchange = weak.lock()) exchange->accept_on(std::move(set));
  };
  return made;
}

// Ends the single gather slot. The sender is moved out under the lock so that it can be destroyed
// after it.
QuicExchange::GatherRole::~GatherRole() {
  if (!exchange_) return;
  std::optional<rt::WatchSender<bool>> signal;
  {
    std::lock_guard lock(exchange_->state_mutex_);
    signal = std::move(exchange_->gather_in_flight_);
    exchange_->gather_in_flight_.reset();
  }
  // Dropping the sender wakes every waiter, after the lock is let go.
  signal.reset();
}

// Lets one gather run at a time. A pre-gather is content with a warm set that lacks its relays;
// any other request needs the relays of the families it names.
asio::awaitable<tl::expected<EndpointSet, QuicError>> QuicExchange::gather_endpoint_set(bool want_relayed_v4,
                                                                                       bool want_relayed_v6,
                                                                                       bool pregather) {
  auto self = shared_from_this();
  for (;;) {
    std::optional<rt::WatchReceiver<bool>> waiting;
    std::uint64_t generation = 0;
    {
      const auto now = config_.clock->now();
      std::lock_guard lock(state_mutex_);
      if (warm_ && warm_set_fresh(*warm_, now) && (pregather || !pending_for(*warm_, want_relayed_v4, want_relayed_v6))) {
        co_return warm_->endpoint_set;
      }
      if (gather_in_flight_) {
        waiting.emplace(gather_in_flight_->subscribe());
      } else {
        gather_in_flight_.emplace(false);
        generation = warm_generation_;
      }
    }
    if (waiting) {
      // The holder drops its sender however its gather ends; then look again.
      while (co_await waiting->changed()) {
      }
      // Waiters start over instead of taking the finished set unseen, because it may not suit
      // them. If a pre-gather left the IPv4 relay pending, a waiter that wants IPv4 claims the
      // role on the next round and patches the set.
      continue;
    }
    GatherRole role(self);
    EndpointSet kept_hosts;
    {
      // Picks the cheaper path when relays are all that is missing. The host endpoints are kept,
      // so candidates a peer already received from a first answer go on working.
      const auto now = config_.clock->now();
      std::lock_guard lock(state_mutex_);
      if (!pregather && warm_ && pending_for(*warm_, want_relayed_v4, want_relayed_v6) && warm_set_fresh(*warm_, now)) {
        kept_hosts = warm_->host_endpoints;
      }
    }
    if (kept_hosts) co_return co_await gather_patch_set(want_relayed_v4, want_relayed_v6, std::move(kept_hosts));
    co_return co_await gather_fresh_set(want_relayed_v4, want_relayed_v6, pregather, generation);
  }
}

// Has no error result: if no relay can be had, the caller still gets the host endpoints.
// `relayed_` is copied out and written back around a suspension, which works because the gather
// role keeps other gathers from changing it meanwhile.
asio::awaitable<EndpointSet> QuicExchange::gather_patch_set(bool want_relayed_v4, bool want_relayed_v6,
                                                            EndpointSet kept_hosts) {
  const auto config = stun_turn();
  RelayedSlots slots;
  {
    std::lock_guard lock(state_mutex_);
    slots = relayed_;
  }
  slots = co_await quic_pregather_config_check(std::move(slots), want_relayed_v4, want_relayed_v6, false,
                                               relay_gather_config(config), config_.key, config_.clock);
  auto set = endpoint_set_of(kept_hosts, slots);
  {
    std::lock_guard lock(state_mutex_);
    relayed_ = slots;
    if (warm_ && warm_->host_endpoints == kept_hosts) {
      warm_->endpoint_set = set;
      // Cleared even if the allocation brought nothing, so a failing TURN server is not asked
      // again for each offer while this set is warm.
      if (want_relayed_v4) warm_->relay_pending_v4 = false;
      if (want_relayed_v6) warm_->relay_pending_v6 = false;
    } else {
      log::debug(kQuicExchangeLogTarget, "the warm QUIC endpoints were dropped while their relay was allocated");
    }
  }
  log::debug(kQuicExchangeLogTarget, "took the TURN allocation a pre-gather left out",
             {{"candidates", candidates_over(set)}, {"relayed", relayed_in(set)}});
  co_return set;
}

// The caller must hold the gather role and pass the generation read when it was claimed. Relay
// allocation and host binding are run together, so their delays overlap.
asio::awaitable<tl::expected<EndpointSet, QuicError>> QuicExchange::gather_fresh_set(bool want_relayed_v4,
                                                                                    bool want_relayed_v6,
                                                                                    bool pregather,
                                                                                    std::uint64_t generation) {
  const auto config = stun_turn();
  const std::optional<std::string> stun_server = config ? config->stun : std::nullopt;
  auto addresses = config_.local_addresses ? config_.local_addresses()
                                           : local_addresses_for_quic(local_address_switches_read());
  RelayedSlots slots;
  {
    std::lock_guard lock(state_mutex_);
    slots = relayed_;
  }
  auto joined = co_await quic_gather_bind_join(
      quic_pregather_config_check(std::move(slots), want_relayed_v4, want_relayed_v6, pregather,
                                  relay_gather_config(config), config_.key, config_.clock),
      quic_bind_endpoint_set(std::move(addresses), config_.key, stun_server, nullptr, {}, config_.clock));
  {
    // Stored before the host result is looked at: a relayed endpoint gathered here stays
    // with the service even when the binding failed.
    std::lock_guard lock(state_mutex_);
    relayed_ = joined.first;
  }
  const RelayedSlots& pair = joined.first;
  auto& bound = joined.second;
  EndpointSet hosts;
  if (bound) {
    hosts = *bound;
  } else {
    // Binding failure is an error only if there is no relayed endpoint either. Otherwise an empty
    // host set takes its place, and the code below can go on without a null test.
    if (!pair.ipv4 && !pair.ipv6) co_return tl::make_unexpected(bound.error());
    log::warn(kQuicExchangeLogTarget, "no host QUIC endpoint could be bound; offering the relayed candidate alone",
              {{"error", bound.error().display()}});
    hosts = std::make_shared<const std::vector<std::shared_ptr<const BoundEndpoint>>>();
  }
  // Covers the host endpoints alone. Relayed ones are handed to accept_on through the callback
  // made in relay_gather_config.
  accept_on(hosts);
  auto set = endpoint_set_of(hosts, pair);
  // Pending means the relay was left out on purpose, not that it failed. A request for IPv4 alone
  // that finds no IPv6 slot marks IPv6 as pending; if its own IPv4 allocation failed, IPv4 is not
  // pending.
  const bool pending_v4 = config && !pair.ipv4 && (pregather || !want_relayed_v4);
  const bool pending_v6 = config && !pair.ipv6 && (pregather || !want_relayed_v6);

  EndpointSet to_retire;
  {
    const auto now = config_.clock->now();
    std::lock_guard lock(state_mutex_);
    // If the device was cooled during the gather, the new hosts are retired at once and do not
    // become warm. The caller still gets the set and can use it, because retiring waits for the
    // grace time and for open connections, unless the exchange has been shut down.
    const bool cooled = warm_generation_ != generation;
    if (cooled) {
      to_retire = hosts;
    } else if (warm_) {
      to_retire = warm_->host_endpoints;
      warm_.reset();
    }
    if (to_retire) retired_sets_.push_back({to_retire, now});
    retired_sets_trim(now);
    log::debug(kQuicExchangeLogTarget, "gathered a fresh QUIC endpoint set for the candidate exchange",
               {{"candidates", candidates_over(set)},
                {"retired", retired_sets_.size()},
                {"srflx", stun_server.has_value()},
                {"relayed", relayed_in(set)},
                {"relay_pending", pending_v4 || pending_v6},
                {"cooled", cooled}});
    if (!cooled) warm_ = WarmSet{now, now, hosts, set, pending_v4, pending_v6};
  }
  // Done after the lock is released, since retiring takes tasks_mutex_ or closes endpoints.
  if (to_retire) retire(std::move(to_retire));
  co_return set;
}

// Accepts on all endpoints of one set until the set stops or the receiver is gone. A single bad
// handshake does not end it.
asio::awaitable<void> quic_host_endpoints_accept(EndpointSet set, rt::BoundedSender<AcceptedPeer> accepted_tx) {
  std::vector<std::shared_ptr<const BoundEndpoint>> endpoints(set->begin(), set->end());
  for (;;) {
    auto step = co_await quic_endpoint_accept_loop(endpoints, nullptr);
    if (auto* stopped = std::get_if<accept_step::SetStopped>(&step)) {
      if (stopped->error.kind == QuicErrorKind::EndpointClosed) {
        log::debug(kQuicExchangeLogTarget, "a retired QUIC endpoint set stopped accepting");
      } else {
        log::debug(kQuicExchangeLogTarget, "a QUIC endpoint set stopped accepting", {{"error", stopped->error.display()}});
      }
      co_return;
    }
    auto* inbound = std::get_if<accept_step::Inbound>(&step);
    if (!inbound) co_return;
    // Key and remote address are read before the connection is moved into the accepted peer; the
    // address is needed again for the log line if sending fails.
    auto key = inbound->connection->peer_key();
    const std::string remote = quic_address_text(inbound->connection->remote_address());
    if (!key) {
      log::debug(kQuicExchangeLogTarget, "an inbound QUIC handshake failed; still accepting on this endpoint",
                 {{"local", socket_address_text(inbound->local)},
                  {"error", QuicError::of(QuicErrorKind::NoPeerKey).display()}});
      continue;
    }
    // Built apart from the co_await: g++ 12 mishandles a braced temporary inside one.
    AcceptedPeer accepted{std::move(inbound->connection), *key};
    auto sent = co_await accepted_tx.send(std::move(accepted));
    if (!sent) {
      // The connection goes with the undelivered item, which closes it.
      log::debug(kQuicExchangeLogTarget, "nothing is draining accepted QUIC peers; this endpoint set stops accepting",
                 {{"remote", remote}});
      co_return;
    }
  }
}

// Waits out the grace time first, because a peer that has just received these candidates may not
// have dialled yet and the set would look idle too early. Holding `set` keeps the endpoints alive
// through both waits, which is also what lets the weak entries in `retired_sets_` still find it.
asio::awaitable<void> quic_endpoint_set_retire(rt::Clock::duration grace, EndpointSet set,
                                               std::shared_ptr<rt::Clock> clock) {
  co_await clock->sleep_for(grace);
  for (const auto& entry : *set) {
    if (entry->endpoint) co_await quic_wait_until_idle(*entry->endpoint);
  }
  endpoint_close_retired(set);
  log::debug(kQuicExchangeLogTarget, "a retired QUIC endpoint set has been closed and its sockets released");
}

}  // namespace orb::mesh
