/*
 * Dials an offering peer's candidates from this device so that the outgoing packets open its NAT,
 * then drops whatever connection results. One function chooses endpoints within a budget, one runs
 * a single race over them, and one follows a feed of endpoints, starting a race for each item as
 * it arrives. The budget object is shared by all builds of one follow, so a local address is used
 * once and the total number of dials stays capped.
 */
#include "orb/mesh/candidates/punch_back.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "orb/log/log.h"
#include "orb/mesh/candidates/quic_punch_race.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/rt/operation_set.h"

namespace orb::mesh {

namespace asio = boost::asio;

PunchBack punch_back_build(const std::vector<std::shared_ptr<const BoundEndpoint>>& endpoints,
                           const std::vector<Candidate>& targets, const PunchBackDialConfig& dial_config,
                           const proto::Uuid& peer, std::uint64_t offered_srflx, PunchBackBudget& budget) {
  // The subtraction is unsigned, so a spent budget is caught first; otherwise it would wrap to a
  // huge allowance.
  const std::uint64_t remaining = budget.dials_used >= kQuicPunchPairCap ? 0 : kQuicPunchPairCap - budget.dials_used;
  // Each endpoint costs one dial per target, so the allowance is counted in whole endpoints: 20
  // dials left and 6 targets allow 3 endpoints, charged as 18. With no targets, the share of 1
  // avoids a division by zero.
  const std::uint64_t share = targets.empty() ? 1 : targets.size();
  std::uint64_t allowance = remaining / share;
  PunchBack punch{peer, {}, targets, dial_config, offered_srflx};
  for (const auto& endpoint : endpoints) {
    if (allowance == 0) break;
    if (endpoint->relayed()) continue;
    const auto& used = budget.used_locals;
    if (std::find(used.begin(), used.end(), endpoint->local) != used.end()) continue;
    // Marked as used at selection, before any dial runs, so a later feed item that repeats this
    // endpoint is skipped. Relayed and repeated endpoints do not lower the allowance.
    budget.used_locals.push_back(endpoint->local);
    punch.endpoints.push_back(endpoint);
    --allowance;
  }
  // Charges every endpoint and target combination. The race pairs only matching address families,
  // so this is an upper bound on the real dials.
  budget.dials_used += punch.endpoints.size() * targets.size();
  return punch;
}

// Runs one race and translates its ending. Reaching the deadline is the normal result, because the
// aim is to send packets, not to connect; a handshake is reported but its winner is discarded when
// this coroutine ends.
asio::awaitable<PunchBackOutcome> quic_punch_back(PunchBack punch) {
  const std::string peer = proto::uuid_to_string(punch.peer);
  if (punch.endpoints.empty()) {
    log::debug(kQuicExchangeLogTarget, "not punching back: no endpoint of this device's is both new and unrelayed",
               {{"peer", peer}});
    co_return PunchBackOutcome::NoEndpoint;
  }
  log::debug(kQuicExchangeLogTarget, "punching back to open this device's NAT for an offering peer",
             {{"peer", peer},
              {"targets", punch.targets.size()},
              {"offered_srflx", punch.offered_srflx},
              {"endpoints", punch.endpoints.size()},
              {"budget_ms", kPunchBackBudget.count()}});
  PunchRaceInputs inputs;
  std::vector<std::shared_ptr<QuicEndpoint>> endpoints;
  for (const auto& entry : punch.endpoints) {
    // Both lists must grow in step: the race names an endpoint by its index in the first, and the
    // dialer looks that index up in the second.
    inputs.endpoints.push_back(entry->local);
    endpoints.push_back(entry->endpoint);
  }
  inputs.prepare = quic_punch_dial_prepare(std::move(endpoints), punch.dial_config.key, punch.dial_config.expected_peer_key);
  inputs.clock = punch.dial_config.clock;
  // No trickle, permit or relayed index is set, so the race works from these targets alone and can
  // end before this deadline once every dial has failed.
  inputs.times.deadline = kPunchBackBudget;
  auto raced = co_await quic_punch_race(punch.targets, std::move(inputs));
  if (raced) {
    log::debug(kQuicExchangeLogTarget, "a punch-back completed a handshake; dropping it, the offerer connects",
               {{"peer", peer}});
    co_return PunchBackOutcome::Handshake;
  }
  if (raced.error().end == PunchRaceEnd::Deadline) {
    log::debug(kQuicExchangeLogTarget, "punch-back sent; dropping it now its mapping is open", {{"peer", peer}});
    co_return PunchBackOutcome::Sent;
  }
  log::debug(kQuicExchangeLogTarget, "a punch-back failed before its budget ran out",
             {{"peer", peer}, {"error", raced.error().error.display()}});
  co_return PunchBackOutcome::Failed;
}

namespace {

struct PunchBackEnded {};
struct FeedItem {
  // Empty when the feed has closed.
  std::optional<EndpointFeed> item;
};
struct FollowDeadline {};
using FollowEvent = std::variant<PunchBackEnded, FeedItem, FollowDeadline>;

// The outcome is dropped because it has already been logged; the follower only needs to know that
// one race fewer is running.
asio::awaitable<FollowEvent> run_punch_back(PunchBack punch) {
  co_await quic_punch_back(std::move(punch));
  co_return PunchBackEnded{};
}

asio::awaitable<FollowEvent> read_feed(std::shared_ptr<rt::QueueReceiver<EndpointFeed>> feed) {
  auto item = co_await feed->recv();
  co_return FeedItem{std::move(item)};
}

asio::awaitable<FollowEvent> follow_deadline(std::shared_ptr<rt::Clock> clock, rt::Clock::time_point at) {
  co_await clock->sleep_until(at);
  co_return FollowDeadline{};
}

}  // namespace

// Returns true when the feed has closed and every punch-back has ended, and false when the overall
// time budget runs out first.
asio::awaitable<bool> punch_back_select(rt::QueueReceiver<EndpointFeed> feed, proto::Uuid peer,
                                        std::vector<Candidate> targets, PunchBackDialConfig dial_config,
                                        std::uint64_t offered_srflx) {
  const auto receiver = std::make_shared<rt::QueueReceiver<EndpointFeed>>(std::move(feed));
  const auto clock = dial_config.clock;
  rt::OperationSet<FollowEvent> running(co_await asio::this_coro::executor);
  running.start(follow_deadline(clock, clock->now() + kPunchBackFollowBudget));
  running.start(read_feed(receiver));
  bool feed_open = true;
  std::size_t punch_backs = 0;
  PunchBackBudget budget;
  // The deadline operation is not counted here, so it cannot keep the loop alive once the feed and
  // the races are done.
  while (feed_open || punch_backs > 0) {
    auto event = co_await running.next();
    if (!event) break;
    if (std::holds_alternative<FollowDeadline>(*event)) {
      log::debug(kQuicExchangeLogTarget, "a punch-back that was following a gather ran out of time; dropping it",
                 {{"peer", proto::uuid_to_string(peer)}, {"budget_ms", kPunchBackFollowBudget.count()}});
      co_return false;
    }
    if (std::holds_alternative<PunchBackEnded>(*event)) {
      --punch_backs;
      continue;
    }
    auto& fed = std::get<FeedItem>(*event);
    if (!fed.item) {
      feed_open = false;
      continue;
    }
    std::vector<std::shared_ptr<const BoundEndpoint>> endpoints;
    if (auto* bound = std::get_if<endpoint_feed::Bound>(&*fed.item)) {
      endpoints.push_back(bound->endpoint);
    } else if (const auto& set = std::get<endpoint_feed::HostEndpoints>(*fed.item).set) {
      // A null host set leaves the list empty; the punch-back then ends at once with NoEndpoint.
      endpoints = *set;
    }
    // The build runs here, before the coroutine starts, so only this loop touches the budget even
    // while several punch-backs are running.
    running.start(run_punch_back(punch_back_build(endpoints, targets, dial_config, peer, offered_srflx, budget)));
    ++punch_backs;
    // A new read starts only after the previous one gave an item, so at most one is pending and
    // none follows the end of the feed.
    running.start(read_feed(receiver));
  }
  // Nothing more is read: what is still queued is dropped with the receiver.
  receiver->close();
  co_return true;
}

}  // namespace orb::mesh
