/*
 * Connects to a peer over QUIC. The offered addresses are filtered and capped, the call is put to
 * a per-peer budget, and then up to two phases run. With a pinned key and either a remembered
 * address or a lone target, one address is dialed first with session resumption. Otherwise, or
 * when a remembered address fails and other targets exist, all targets race under one deadline.
 * Except for resumed sessions, connections made under a pin update the zero-RTT memory that steers
 * later calls; failures return a journal of attempts.
 */
#include "orb/mesh/connection/quic_stage.h"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <variant>

#include "orb/log/log.h"
#include "orb/mesh/candidates/candidate_messages.h"
#include "orb/mesh/connection/peer_budget.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/mesh/quic/dial.h"
#include "orb/rt/operation_set.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using proto::AttemptEntry;
namespace method = proto::attempt_method;
namespace outcome = proto::attempt_outcome;


udp::endpoint endpoint_of(const SocketAddress& address) {
  udp::endpoint endpoint(address.address, address.port);
  if (address.is_v6()) {
    // SocketAddress keeps the flow label in host order, sockaddr_in6 in network order. The raw
    // structure has this layout only for IPv6, hence the check.
    reinterpret_cast<sockaddr_in6*>(endpoint.data())->sin6_flowinfo = htonl(address.flow_info);
  }
  return endpoint;
}

SocketAddress address_of(const udp::endpoint& endpoint) {
  SocketAddress address{endpoint.address(), endpoint.port(), 0};
  if (endpoint.address().is_v6()) {
    // Reverses endpoint_of, so an IPv6 address passed through both keeps its flow info; for IPv4
    // it stays 0.
    address.flow_info = ntohl(reinterpret_cast<const sockaddr_in6*>(endpoint.data())->sin6_flowinfo);
  }
  return address;
}

AttemptEntry failed_entry(const SocketAddress& address, std::string detail, std::uint64_t ms) {
  return AttemptEntry{method::Quic{socket_address_text(address)},
                      outcome::Failed{mesh_error_code(MeshError::quic_failed("")), std::move(detail)},
                      ms};
}

AttemptEntry skipped_entry(std::string address, std::string reason) {
  return AttemptEntry{method::Quic{std::move(address)}, outcome::Skipped{std::move(reason), std::nullopt}, 0};
}

ConnectResult failed(std::string text, proto::AttemptJournal journal) {
  return tl::make_unexpected(ConnectFailure{MeshError::quic_failed(std::move(text)), std::move(journal)});
}

// How one dial of the race ended.
struct RaceResult {
  std::size_t index = 0;
  tl::expected<AuthenticatedQuic, QuicError> outcome;
  std::uint64_t duration_ms = 0;
};

struct RaceDeadline {};
using RaceEvent = std::variant<RaceResult, RaceDeadline>;

// Parameters are taken by value because the coroutine outlives the loop iteration that starts it;
// the shared pointers keep endpoint and configuration alive until the dial ends.
asio::awaitable<RaceEvent> race_dial(std::size_t index, std::shared_ptr<QuicEndpoint> endpoint, udp::endpoint peer,
                                     std::shared_ptr<QuicClientConfig> config, std::shared_ptr<rt::Clock> clock,
                                     rt::Clock::time_point started) {
  // This error stands when there is no endpoint. A missing endpoint or configuration still gives
  // an ordinary result, so the race can count one per target.
  tl::expected<AuthenticatedQuic, QuicError> outcome =
      tl::make_unexpected(QuicError::with_detail(QuicErrorKind::Connect, "no QUIC endpoint"));
  if (endpoint && config) {
    outcome = co_await quic_dial_authenticated(*endpoint, peer, config, std::nullopt);
  } else if (endpoint) {
    outcome = tl::make_unexpected(QuicError::of(QuicErrorKind::Config));
  }
  co_return RaceResult{index, std::move(outcome), attempt_duration_ms(clock->now() - started)};
}

asio::awaitable<RaceEvent> race_deadline(std::shared_ptr<rt::Clock> clock, rt::Clock::time_point at) {
  co_await clock->sleep_until(at);
  co_return RaceDeadline{};
}

}  // namespace

// Returns the remembered address only if it is among the current targets, so a stale one is not
// dialed. The lookup needs both keys, so without a pin there is no match.
std::optional<SocketAddress> zero_rtt_entry_matches(QuicZeroRttMemory& memory,
                                                    const std::optional<PeerKey>& pinned_key,
                                                    const PeerKey& identity_key,
                                                    const std::vector<SocketAddress>& targets) {
  if (!pinned_key) return std::nullopt;
  const auto remembered = memory.lookup(identity_key, *pinned_key);
  if (!remembered) return std::nullopt;
  const SocketAddress wanted = address_of(*remembered);
  for (const auto& target : targets) {
    if (target == wanted) return target;
  }
  return std::nullopt;
}

QuicDialStage::QuicDialStage(std::vector<std::shared_ptr<QuicEndpoint>> endpoints,
                             identity::DeviceSigningKey key, std::shared_ptr<rt::Clock> clock,
                             QuicStageLimits limits)
    : endpoints_(std::move(endpoints)), key_(std::move(key)), clock_(std::move(clock)), limits_(limits) {}

// params is held by reference across suspensions, so the caller must keep it alive until the
// result arrives. The journal is handed over on failure and dropped on success.
asio::awaitable<ConnectResult> QuicDialStage::connect(const ConnectPeerParams& params) {
  proto::AttemptJournal journal;
  std::vector<Candidate> offered;
  offered.reserve(params.quic_addresses.size());
  for (const auto& address : params.quic_addresses) offered.push_back(Candidate{address, QuicCandidateKind::Host});
  std::vector<Candidate> kept;
  quic_candidates_filter_offered(offered, kept);
  std::vector<SocketAddress> targets;
  targets.reserve(kept.size());
  for (const auto& candidate : kept) targets.push_back(candidate.addr);
  if (targets.size() > kQuicStageTargetCap) targets.resize(kQuicStageTargetCap);
  const std::string device_id = proto::uuid_to_string(params.device_id);
  if (targets.empty()) {
    journal.entries.push_back(skipped_entry(std::string(kNoAddressText),
                                            "no locally vouched-for address can carry QUIC"));
    co_return failed("peer advertises QUIC but no locally discovered address is dialable",
                     std::move(journal));
  }
  // Asked once per call, after the empty check: the single dial and the whole race share one
  // admission, and a call with nothing to dial asks for none.
  if (!dial_budget_admit(params.device_id, clock_->now())) {
    log::emit(log::Level::Warn, kConnectionLogTarget, "refusing a QUIC dial: this peer is over its fan-out budget",
              {{"device_id", device_id}, {"window_secs", kPeerBudgetWindow.count()}});
    for (const auto& target : targets) {
      journal.entries.push_back(skipped_entry(
          socket_address_text(target),
          fmt::format("peer exceeded {} QUIC dials in {}s", kQuicDialLimit, kPeerBudgetWindow.count())));
    }
    co_return failed(fmt::format("rate limited: more than {} QUIC dials to this peer in {}s",
                                 kQuicDialLimit, kPeerBudgetWindow.count()),
                     std::move(journal));
  }
  log::emit(log::Level::Info, kConnectionLogTarget, "peer advertises QUIC; dialing it and nothing else",
            {{"device_id", device_id}, {"targets", targets.size()}, {"pinned", params.pinned_key.has_value()}});

  // Picks the first endpoint bound to the target's address family, else the front one. With
  // endpoints IPv4 then IPv6, an IPv6 target gets the second; with IPv4 alone it gets that one and
  // the dial decides. The result is null when the list is empty.
  const auto endpoint_for = [&](const SocketAddress& target) -> std::shared_ptr<QuicEndpoint> {
    for (const auto& endpoint : endpoints_) {
      auto local = endpoint->local_address();
      if (local && local->address().is_v6() == target.is_v6()) return endpoint;
    }
    return endpoints_.empty() ? nullptr : endpoints_.front();
  };
  const PeerKey& identity = params.identity_key;
  const auto remembered = zero_rtt_entry_matches(*zero_rtt_, params.pinned_key, identity, targets);
  std::optional<SocketAddress> first;
  // Without a pin, first stays empty and the race runs directly. With one, the remembered address
  // wins, then a lone target; two targets and no memory also go to the race.
  if (params.pinned_key) {
    if (remembered) first = remembered;
    else if (targets.size() == 1) first = targets.front();
  }

  if (first) {
    const std::string peer = socket_address_text(*first);
    const auto started = clock_->now();
    auto endpoint = endpoint_for(*first);
    // Left in place when the timer wins the wait below.
    tl::expected<QuicResumeOutcome, QuicError> dialed =
        tl::make_unexpected(QuicError::with_detail(QuicErrorKind::Handshake, "timed out"));
    if (endpoint) {
      // Whichever side finishes first cancels the other. The dial reports failure as a value, so a
      // quick failure also ends the wait instead of running out the limit.
      auto raced = co_await (quic_dial_resumable(*endpoint, endpoint_of(*first), key_, *params.pinned_key) ||
                             clock_->sleep_until(started + limits_.single_dial));
      if (raced.index() == 0) dialed = std::move(std::get<0>(raced));
    }
    if (dialed) {
      if (auto* resumed = std::get_if<quic_resume::ZeroRtt>(&*dialed)) {
        log::emit(log::Level::Info, kConnectionLogTarget,
                  "QUIC dial resuming a session; the offer travels in the first flight",
                  {{"peer", peer}, {"device_id", device_id}, {"remembered", remembered.has_value()}});
        co_return ConnectedPeer(connected_peer::QuicResumed{std::move(resumed->connection)});
      }
      auto& established = std::get<quic_resume::Established>(*dialed);
      zero_rtt_->remember(identity, *params.pinned_key, endpoint_of(*first));
      log::emit(log::Level::Info, kConnectionLogTarget, "QUIC connection established (no session to resume)",
                {{"peer", peer}, {"device_id", device_id}, {"kind", "quic"}});
      co_return ConnectedPeer(connected_peer::Quic{std::move(established.connection.connection)});
    }
    const std::string error = dialed.error().display();
    log::emit(log::Level::Warn, kConnectionLogTarget, "QUIC attempt failed", {{"peer", peer}, {"error", error}});
    journal.entries.push_back(failed_entry(*first, error, attempt_duration_ms(clock_->now() - started)));
    // Otherwise the next call would again spend up to the single-dial limit on this address before
    // racing.
    zero_rtt_->forget(identity, *params.pinned_key);
    // Only a remembered address with alternatives falls through. If it was one of three targets,
    // all three are raced, including the one that just failed; a lone target ends here because a
    // race would only repeat it.
    if (!(remembered && targets.size() > 1)) co_return failed(error, std::move(journal));
    log::emit(log::Level::Info, kConnectionLogTarget,
              "the remembered QUIC address did not answer; racing the full list",
              {{"peer", peer}, {"device_id", device_id}});
  }

  // The race: every target at once, one deadline.
  std::shared_ptr<QuicClientConfig> store_only;
  // With a pin, all dials share one configuration. If building it fails, store_only stays null and
  // the loop below builds one per target.
  if (params.pinned_key) {
    auto built = quic_punch_client_config(key_, *params.pinned_key);
    if (built) {
      store_only = *built;
    } else {
      log::emit(log::Level::Warn, kConnectionLogTarget, "could not build the store-only dial configuration",
                {{"error", built.error().display()}});
    }
  }
  // Every dial and the deadline are operations of one set: whatever ends the race drops
  // the dials still running.
  rt::OperationSet<RaceEvent> race(co_await asio::this_coro::executor);
  const auto race_started = clock_->now();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto config = store_only;
    // If this fails too, config stays null and the dial still starts, ending at once with a Config
    // error so that seen can reach the number of targets.
    if (!config) {
      auto fresh = quic_client_config_for_peer(key_, params.pinned_key);
      if (fresh) config = *fresh;
    }
    race.start(race_dial(i, endpoint_for(targets[i]), endpoint_of(targets[i]), config, clock_, race_started));
  }
  race.start(race_deadline(clock_, race_started + limits_.race));

  std::size_t seen = 0;
  std::string last_error;
  for (bool deadline_passed = false; !deadline_passed;) {
    // Dials that ended with the deadline still count.
    std::vector<RaceEvent> events;
    if (auto first = co_await race.next()) events.push_back(std::move(*first));
    while (auto more = race.try_next()) events.push_back(std::move(*more));
    for (auto& event : events) {
      auto* result = std::get_if<RaceResult>(&event);
      if (result == nullptr) {
        // The flag ends the loop only after the whole batch is handled. If the deadline and a
        // successful dial arrive together, in either order, the connection is still returned.
        deadline_passed = true;
        continue;
      }
      ++seen;
      const auto& target = targets[result->index];
      const std::string peer = socket_address_text(target);
      if (result->outcome) {
        if (params.pinned_key)
          zero_rtt_->remember(identity, *params.pinned_key, endpoint_of(target));
        log::emit(log::Level::Info, kConnectionLogTarget, "QUIC connection established",
                  {{"peer", peer}, {"device_id", device_id}, {"kind", "quic"}});
        co_return ConnectedPeer(connected_peer::Quic{std::move(result->outcome->connection)});
      }
      last_error = result->outcome.error().display();
      log::emit(log::Level::Warn, kConnectionLogTarget, "QUIC attempt failed", {{"peer", peer}, {"error", last_error}});
      journal.entries.push_back(failed_entry(target, last_error, result->duration_ms));
    }
    // Once each target has failed there is nothing to wait for, so the call returns before the
    // deadline, with the last failure as its text. The deadline event is not counted in seen.
    if (seen == targets.size()) {
      co_return failed(last_error.empty() ? "no QUIC attempt produced an outcome" : last_error,
                       std::move(journal));
    }
  }
  // Only the deadline leads here, with at least one dial still unreported.
  race.abandon();
  log::emit(log::Level::Warn, kConnectionLogTarget, "no QUIC address answered before the deadline",
            {{"device_id", device_id}, {"tried", targets.size()}});
  // Whole seconds for the messages, rounded down: a 2500 ms limit reads as 2s.
  const auto race_seconds = std::chrono::duration_cast<std::chrono::seconds>(limits_.race).count();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::string text = socket_address_text(targets[i]);
    // Fills in the silent targets only, matched by address text. If A failed in the single dial, B
    // failed in the race and C stayed silent, just C gets an entry; A keeps its first one even if
    // silent in the race.
    const bool has_entry = std::any_of(journal.entries.begin(), journal.entries.end(), [&](const AttemptEntry& entry) {
      const auto* quic = std::get_if<method::Quic>(&entry.method);
      return quic != nullptr && quic->addr == text;
    });
    if (has_entry) continue;
    journal.entries.push_back(failed_entry(targets[i], fmt::format("no answer within {}s", race_seconds),
                                           static_cast<std::uint64_t>(limits_.race.count())));
  }
  co_return failed(fmt::format("no QUIC address answered within {}s", race_seconds), std::move(journal));
}

}  // namespace orb::mesh
