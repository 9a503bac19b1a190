/*
 * Carries QUIC candidate exchanges over the signaling channel, for the device that answers an
 * offer and for the one that sends it. On the answering side a loop reads broadcast events, claims
 * a slot per offer and starts a detached task, which asks QuicExchange for endpoints, sends an
 * answer and, when a relay is still to come, a closing message. On the offering side one coroutine
 * gathers, subscribes, sends its offer, waits for the matching answer and races dials over the
 * candidates. Both sides share the QuicExchange and its cached endpoints, and the strand wrapper
 * at the end moves outside calls onto its executor.
 */
#include "orb/mesh/connection/exchange_signaling.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orb/log/log.h"
#include "orb/mesh/candidates/punch_back.h"
#include "orb/mesh/candidates/punch_dial.h"
#include "orb/mesh/candidates/relay_permit.h"
#include "orb/mesh/connection/attempt_journal.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/mesh/net/socket_address.h"
#include "orb/mesh/quic/endpoint.h"
#include "orb/rt/concurrent_wait.h"

namespace orb::mesh {

namespace asio = boost::asio;

namespace {

// Tells whether an address could lie across a NAT and so be worth a punch. An address that matches
// none of the ranges tested here counts as public.
bool address_public(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const auto bits = address.to_v4().to_uint();
    struct Range {
      std::uint32_t base;
      int length;
    };
    constexpr Range kPrivate[] = {{0x0A000000u, 8},  {0x7F000000u, 8},  {0x64400000u, 10},
                                  {0xA9FE0000u, 16}, {0xAC100000u, 12}, {0xC0A80000u, 16}};
    for (const auto& range : kPrivate) {
      const std::uint32_t mask = ~std::uint32_t{0} << (32 - range.length);
      if ((bits & mask) == range.base) return false;
    }
    return true;
  }
  const auto bytes = address.to_v6().to_bytes();
  if (address.to_v6().is_loopback()) return false;
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if ((bytes[0] & 0xfe) == 0xfc) return false;                        // fc00::/7
  return true;
}

// A null set counts as zero candidates, so log lines can pass a set without testing it first.
std::size_t candidates_over(const EndpointSet& set) {
  std::size_t count = 0;
  if (set) {
    for (const auto& entry : *set) count += entry->candidates.size();
  }
  return count;
}

std::string peer_text(const OfferingPeer& peer) { return proto::uuid_to_string(peer.device_id); }

std::uint64_t elapsed_ms(const rt::Clock& clock, rt::Clock::time_point began) {
  return attempt_duration_ms(clock.now() - began);
}

proto::AttemptOutcome quic_failed_outcome(std::string detail) {
  return proto::attempt_outcome::Failed{proto::ErrorCode::ConnectQuicFailed, std::move(detail)};
}

// Runs detached, so it takes its arguments by value: the caller's locals are gone by the time it
// resumes. Holding `set` keeps the endpoints alive while they punch. The caller must pass a gate
// and a set that are not null, since both are dereferenced here without a test.
asio::awaitable<void> quic_punch_back_task(OfferingPeer peer, std::vector<Candidate> targets, std::uint64_t offered_srflx,
                                           PunchBackDialConfig dial_config, std::shared_ptr<const PunchBackGate> gate,
                                           std::shared_ptr<void> permit, EndpointSet set) {
  // This test has to come before the gate. The gate judges a device id, and without proof of
  // possession that id is merely what the offer claims, so a yes for it would say nothing about
  // the real sender.
  if (!peer.possession_proven) {
    log::debug(kQuicExchangeLogTarget,
               "not punching back: the relay did not attribute this offer to a proven identity, so the device id it "
               "claims is unverified",
               {{"peer", peer_text(peer)}, {"possession_proven", false}});
    co_return;
  }
  // The gate may suspend, which is why the task holds its own shared pointer to it: replacing the
  // gate in the meantime leaves this call intact.
  if (!co_await (*gate)(peer.device_id)) {
    log::debug(kQuicExchangeLogTarget, "not punching back: this peer is neither a durable pairing nor a device on this account",
               {{"peer", peer_text(peer)}});
    co_return;
  }
  PunchBackBudget budget;
  std::vector<std::shared_ptr<const BoundEndpoint>> endpoints(set->begin(), set->end());
  co_await quic_punch_back(punch_back_build(endpoints, targets, dial_config, peer.device_id, offered_srflx, budget));
  // Frees the slot as soon as the punching is done. On the early returns above, the slot is freed
  // when the coroutine frame and its parameters are destroyed.
  permit.reset();
}

// Whether to punch back at the offerer from `set`, and the task when so.
void quic_punch_back_admit(const std::shared_ptr<QuicExchange>& exchange, const OfferingPeer& peer, EndpointSet set,
                           const std::vector<Candidate>& offered) {
  // An exchange with no gate installed never punches back, so leaving the gate unset turns the
  // feature off. The checks below run in a deliberate order: an offer without a usable target is
  // dropped before it is charged to the peer's budget, and the budget is charged before a slot is
  // claimed, so an offer refused for want of a slot has still used up one admission.
  auto gate = exchange->punch_back_gate();
  if (!gate || !set) return;
  std::vector<Candidate> usable;
  quic_candidates_filter_offered(offered, usable);
  auto targets = public_srflx_candidates_take(usable, kPunchBackTargets);
  std::uint64_t offered_srflx = 0;
  // Counted over the raw offer and not over `usable` or `targets`, so the figure shows how many
  // server-reflexive candidates the peer sent before filtering and the limit cut them down.
  for (const auto& candidate : offered) offered_srflx += candidate.kind == QuicCandidateKind::ServerReflexive ? 1 : 0;
  if (targets.empty()) {
    log::debug(kQuicExchangeLogTarget, "no candidate to punch back at that could be across a NAT",
               {{"peer", peer_text(peer)}, {"offered", offered.size()}, {"offered_srflx", offered_srflx}});
    return;
  }
  if (!exchange->punch_back_budget_admit(peer.device_id)) {
    log::warn(kQuicExchangeLogTarget, "not punching back: this peer is over its budget",
              {{"peer", peer_text(peer)}, {"limit", kPunchBackBudgetLimit}, {"window_secs", std::uint64_t{60}}});
    return;
  }
  auto permit = exchange->punch_back_permit_try();
  if (!permit) {
    log::warn(kQuicExchangeLogTarget,
              "not punching back: this device is already punching back as much as it will at once",
              {{"peer", peer_text(peer)}, {"in_flight", kPunchBacksInFlight}});
    return;
  }
  PunchBackDialConfig dial_config{exchange->key(), std::nullopt, exchange->clock()};
  asio::co_spawn(exchange->executor(),
                 quic_punch_back_task(peer, std::move(targets), offered_srflx, std::move(dial_config), std::move(gate),
                                      std::move(permit), std::move(set)),
                 asio::detached);
}

// The set's candidates, the offerer let in on its relays first.
asio::awaitable<std::vector<Candidate>> answer_from(EndpointSet set, const OfferingPeer& peer,
                                                    std::vector<Candidate> offered) {
  // `peer` is a reference, so this coroutine has to be awaited by a caller whose own frame holds
  // the peer, as the callers here do. Spawning it detached would leave the reference dangling.
  co_return co_await quic_relay_permit_offerer(std::move(set), peer.device_id, std::move(offered));
}

// Answers one offer in up to two messages under a single deadline. The first carries what is at
// hand; if it promises more, a second one carries the rest and closes the exchange. The permit
// travels with the task, so the responder's slot stays taken until both are done or the task gives
// up.
asio::awaitable<void> quic_answer_offer_task(std::shared_ptr<QuicExchange> exchange,
                                             std::shared_ptr<SignalingClient> client, std::shared_ptr<void> permit,
                                             OfferingPeer peer, std::vector<Candidate> offered) {
  auto& clock = *exchange->clock();
  const auto deadline = clock.now() + kAnswerBudget;
  const std::string peer_id = peer_text(peer);
  // `peer` and `offered` are copied here, not moved, because the finishing step below needs them
  // again. If the deadline wins, nothing is sent and the offerer runs into its own time-out.
  auto answered = co_await rt::run_until(clock, deadline, quic_answer_offer(exchange, peer, offered));
  if (!answered) {
    log::warn(kQuicCandidatesLogTarget, "abandoning a candidate answer: it can no longer arrive in time",
              {{"peer", peer_id}, {"budget_secs", std::uint64_t{5}}});
    co_return;
  }
  // An empty answer is still sent. It ends the offerer's wait at once, where silence would hold it
  // until its deadline. A peer over its answer budget also ends up here, as quic_answer_offer
  // gives it an empty answer.
  if (answered->candidates.empty() && !answered->more) {
    log::warn(kQuicCandidatesLogTarget, "answering a candidate offer with no candidates", {{"peer", peer_id}});
  }
  log::debug(kQuicCandidatesLogTarget, "answering a peer's candidate offer",
             {{"peer", peer_id},
              {"offered", offered.size()},
              {"answered", answered->candidates.size()},
              {"more", answered->more}});
  auto sent = signaling_signal_peer(*client, peer.device_id,
                                    quic_candidates_answer_encode(answered->candidates, answered->more));
  if (!sent) {
    log::warn(kQuicCandidatesLogTarget, "could not answer a candidate offer", {{"peer", peer_id}, {"error", sent.error()}});
    co_return;
  }
  // The first message told the peer that more follows, so from here on a closing message is
  // attempted whatever the gather yields. Both steps share the deadline set at the start: if the
  // first answer took 4 of the 5 seconds, one second is left for the relay.
  if (answered->more) {
    // Whatever is left of the 5 s; none left is a time-out at once.
    std::optional<std::vector<Candidate>> finished;
    if (clock.now() < deadline) {
      finished = co_await rt::run_until(clock, deadline, quic_answer_finish(exchange, peer, offered));
    }
    if (!finished) {
      log::warn(kQuicCandidatesLogTarget, "a trickled candidate ran out of budget; sending the end marker",
                {{"peer", peer_id}, {"budget_secs", std::uint64_t{5}}});
      // An empty list takes the place of the missing candidates, so the message below still goes
      // out and carries the end marker.
      finished.emplace();
    }
    log::debug(kQuicCandidatesLogTarget, "finishing a peer's candidate answer",
               {{"peer", peer_id}, {"trickled", finished->size()}});
    // The `false` says that nothing follows this message. Without it the peer could not tell a
    // finished answer from one whose next part is late.
    auto closed = signaling_signal_peer(*client, peer.device_id, quic_candidates_more_encode(*finished, false));
    if (!closed) {
      log::warn(kQuicCandidatesLogTarget, "could not finish a candidate answer",
                {{"peer", peer_id}, {"error", closed.error()}});
    }
  }
  permit.reset();
}

}  // namespace

// Keeps the order of the input, so when there are more matches than `limit` the earliest win. The
// limit is tested before each push, which makes a limit of 0 give an empty list.
std::vector<Candidate> public_srflx_candidates_take(const std::vector<Candidate>& candidates, std::size_t limit) {
  std::vector<Candidate> taken;
  for (const auto& candidate : candidates) {
    if (taken.size() >= limit) break;
    if (candidate.kind == QuicCandidateKind::ServerReflexive && address_public(candidate.addr.address)) {
      taken.push_back(candidate);
    }
  }
  return taken;
}

// Tries three sources from fastest to slowest: a warm set whose relay is still to be allocated, a
// warm set that is complete for the offered families, and a new gather. Each path starts the
// punch-back before it awaits the relay permits, so punching does not wait for them. Refusals and
// gather failures come back as an empty answer, not as an error.
asio::awaitable<CandidateAnswer> quic_answer_offer(std::shared_ptr<QuicExchange> exchange, OfferingPeer peer,
                                                   std::vector<Candidate> offered) {
  if (!exchange->answer_budget_admit(peer.device_id)) {
    log::warn(kQuicExchangeLogTarget, "refusing to answer a candidate offer: this peer is over its budget",
              {{"peer", peer_text(peer)}, {"limit", kAnswerBudgetLimit}, {"window_secs", std::uint64_t{60}}});
    co_return CandidateAnswer{};
  }
  // Relays are asked for just in the families the offer contains. An offer with IPv4 candidates
  // alone gives (true, false), so a missing IPv6 relay neither delays the answer nor marks it as
  // incomplete.
  const auto [has_ipv4, has_ipv6] = offer_candidate_families(offered);
  // `true` in this branch's answer obliges the caller to run quic_answer_finish, which allocates
  // the relay that was left out. The set is usable now because its host endpoints are already
  // bound.
  if (auto pending = exchange->warm_set_for_pending_relay(has_ipv4, has_ipv6)) {
    log::debug(kQuicExchangeLogTarget, "answering from this device's pre-gathered endpoints; its relay follows",
               {{"peer", peer_text(peer)}, {"candidates", candidates_over(pending)}});
    quic_punch_back_admit(exchange, peer, pending, offered);
    auto candidates = co_await answer_from(pending, peer, offered);
    co_return CandidateAnswer{std::move(candidates), true};
  }
  if (auto ready = exchange->warm_set_ready(has_ipv4, has_ipv6)) {
    quic_punch_back_admit(exchange, peer, ready, offered);
    auto candidates = co_await answer_from(ready, peer, offered);
    co_return CandidateAnswer{std::move(candidates), false};
  }
  // The last argument is the pre-gather flag. With `false` the wanted relays are part of this
  // gather, so the answer built from it is complete and reports nothing more to come.
  auto gathered = co_await exchange->gather_endpoint_set(has_ipv4, has_ipv6, false);
  if (!gathered) {
    log::warn(kQuicExchangeLogTarget, "could not gather endpoints to answer a candidate offer",
              {{"peer", peer_text(peer)}, {"error", gathered.error().display()}});
    co_return CandidateAnswer{};
  }
  quic_punch_back_admit(exchange, peer, *gathered, offered);
  // Awaited apart from the braces: g++ 12 frees what a co_await inside a braced
  // initializer gives back before the object is built.
  auto candidates = co_await answer_from(*gathered, peer, offered);
  co_return CandidateAnswer{std::move(candidates), false};
}

// Second half of an answer that promised more. For a warm set with a pending relay,
// gather_endpoint_set keeps the host endpoints and adds the relay, so candidates already sent stay
// valid. No punch-back is started here, since quic_answer_offer has already considered one for
// this offer. A failed gather gives an empty list, and the caller still sends the end marker.
asio::awaitable<std::vector<Candidate>> quic_answer_finish(std::shared_ptr<QuicExchange> exchange, OfferingPeer peer,
                                                           std::vector<Candidate> offered) {
  const auto families = offer_candidate_families(offered);
  auto gathered = co_await exchange->gather_endpoint_set(families.first, families.second, false);
  if (!gathered) {
    log::warn(kQuicExchangeLogTarget, "could not finish a candidate answer",
              {{"peer", peer_text(peer)}, {"error", gathered.error().display()}});
    co_return std::vector<Candidate>{};
  }
  co_return co_await answer_from(*gathered, peer, std::move(offered));
}

// Runs until the event channel closes and then returns the reason as text. Missed events are
// logged and passed over, because an offer lost that way costs one exchange while stopping would
// cost all later ones.
asio::awaitable<std::string> quic_candidate_responder(std::shared_ptr<QuicExchange> exchange,
                                                      std::shared_ptr<SignalingClient> client,
                                                      rt::BroadcastReceiver<SignalingEvent> events) {
  // Shared with the permits, because the detached answer tasks may still be running, and still
  // have to count themselves down, after this coroutine has returned.
  auto running = std::make_shared<std::atomic<std::size_t>>(0);
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      if (event.error().kind == rt::BroadcastRecvError::Kind::Lagged) {
        log::warn(kQuicCandidatesLogTarget, "signaling events lagged while answering offers",
                  {{"skipped", event.error().missed}});
        continue;
      }
      co_return std::string("signaling connection closed");
    }
    const auto* signal = std::get_if<signaling_event::Signal>(&*event);
    // The channel carries other events and other payloads as well, so what is no signal or does
    // not decode as a candidate message is skipped without a log line.
    if (signal == nullptr) continue;
    auto message = quic_candidates_message_decode(signal->payload);
    if (!message) continue;
    const std::string peer = proto::uuid_to_string(signal->from);
    if (message->message_kind == QuicCandidateMessageKind::Answer) {
      log::trace(kQuicCandidatesLogTarget, "a candidate answer belongs to an exchange this device started",
                 {{"peer", peer}});
      continue;
    }
    if (message->message_kind == QuicCandidateMessageKind::More) {
      log::trace(kQuicCandidatesLogTarget, "a trickled candidate belongs to an exchange this device started",
                 {{"peer", peer}});
      continue;
    }
    // Claims a slot without a lock while finished tasks count down at the same time. A failed
    // exchange loads the current count into `now`, so the limit is tested again on each round. Say
    // the loop read 3 and a task ends: the exchange fails, `now` becomes 2, and the next round
    // writes 3. `taken` stays false just when the limit was reached.
    std::size_t now = running->load();
    bool taken = false;
    while (now < kAnswersInFlight && !(taken = running->compare_exchange_weak(now, now + 1))) {
    }
    if (!taken) {
      log::warn(kQuicCandidatesLogTarget,
                "not answering a candidate offer: this device is already answering as many as it will at once",
                {{"peer", peer}, {"in_flight", kAnswersInFlight}});
      continue;
    }
    // The allocated char has no meaning; it gives the shared pointer something to own, so that the
    // deleter runs when the last copy goes. The slot is therefore returned however the task ends,
    // by finishing, by an early return or by an exception.
    auto permit = std::shared_ptr<void>(new char(0), [running](void* held) {
      delete static_cast<char*>(held);
      running->fetch_sub(1);
    });
    // Detached so that a slow gather for one peer does not keep this loop from reading the next
    // event.
    asio::co_spawn(exchange->executor(),
                   quic_answer_offer_task(exchange, client, std::move(permit),
                                          OfferingPeer{signal->from, signal->from_possession_proven},
                                          std::move(message->candidates)),
                   asio::detached);
  }
}

// Waits for the answer of one peer and skips whatever else passes on the channel. The deadline is
// fixed once, before the loop, so skipped messages do not lengthen the wait. The subscription is a
// reference and must outlive the call; it should have been opened before the offer was sent.
asio::awaitable<tl::expected<QuicCandidateMessage, CandidateExchangeError>> quic_exchange_route_message(
    const ExchangeSubscription& subscription, rt::Clock& clock) {
  const auto deadline = clock.now() + kAnswerWait;
  for (;;) {
    // A signal already queued when the deadline comes is still taken.
    auto ready = subscription.events->try_recv();
    std::optional<tl::expected<SignalingEvent, rt::BroadcastRecvError>> event;
    // Lagged and closed are results in their own right and go to the handling below. What remains
    // is an empty queue, the one case in which there is something to wait for.
    if (ready || ready.error().kind == rt::BroadcastRecvError::Kind::Lagged ||
        ready.error().kind == rt::BroadcastRecvError::Kind::Closed) {
      event.emplace(std::move(ready));
    } else {
      auto waited = co_await rt::run_until(clock, deadline, subscription.events->recv());
      if (!waited) co_return tl::unexpected(CandidateExchangeError{CandidateExchangeError::Kind::TimedOut, {}});
      event.emplace(std::move(*waited));
    }
    // After a lag the wait goes on, because the answer may still be on its way. If it was among
    // the events dropped, the deadline ends the loop with a time-out.
    if (!*event) {
      if (event->error().kind == rt::BroadcastRecvError::Kind::Lagged) {
        log::warn(kQuicCandidatesLogTarget, "signaling events lagged during candidate exchange",
                  {{"skipped", event->error().missed}});
        continue;
      }
      co_return tl::unexpected(
          CandidateExchangeError{CandidateExchangeError::Kind::SignalingFailed, "signaling connection closed"});
    }
    const auto* signal = std::get_if<signaling_event::Signal>(&**event);
    // Exchanges with several peers can run at once over the same channel, so the sender has to
    // match before the payload is decoded.
    if (signal == nullptr || signal->from != subscription.peer) continue;
    auto message = quic_candidates_message_decode(signal->payload);
    if (!message) {
      log::trace(kQuicCandidatesLogTarget, "skipping a relayed payload that is not a candidate message");
      continue;
    }
    // Inside this switch `continue` applies to the enclosing loop, so an offer or an early
    // increment leads to the next event. An answer with no candidates is still returned as a
    // success.
    switch (message->message_kind) {
      case QuicCandidateMessageKind::Offer:
        log::trace(kQuicCandidatesLogTarget, "skipping a peer's offer; it belongs to this device's responder");
        continue;
      case QuicCandidateMessageKind::More:
        log::trace(kQuicCandidatesLogTarget, "skipping an increment that arrived before the message it adds to");
        continue;
      case QuicCandidateMessageKind::Answer:
        co_return std::move(*message);
    }
  }
}

// The offering side from start to end. Each stage that fails returns a ConnectFailure with the
// journal so far, extended by an entry for the exchanged candidates, so the caller can report what
// was tried. Arguments are taken by value because the coroutine may run on another executor than
// its caller.
asio::awaitable<ConnectResult> quic_connect_via_exchange(std::shared_ptr<QuicExchange> exchange, proto::Uuid peer,
                                                         std::optional<PeerKey> pinned_key,
                                                         std::optional<TurnCredentials> turn_credentials,
                                                         std::shared_ptr<SignalingClient> signaling) {
  auto& clock = *exchange->clock();
  const std::string device_id = proto::uuid_to_string(peer);
  proto::AttemptJournal journal;
  // Missing relay credentials do not stop the attempt. The reason signaling gave is noted as a
  // skipped relay attempt, and the exchange goes on with what can be gathered.
  if (!turn_credentials) {
    if (auto denial = signaling_relay_denial_reason(*signaling)) {
      journal.entries.push_back(proto::AttemptEntry{
          proto::attempt_method::Quic{"(relayed candidate)"},
          proto::attempt_outcome::Skipped{error_text_with_detail(kNoTurnCredentialsReason, denial), denial}, 0});
    }
  }
  // Asked before anything is gathered, so a refused peer costs no sockets and no signaling
  // traffic. The entry has a duration of 0 because no work was done.
  if (!punch_budget_admit(peer, clock.now())) {
    log::warn(kConnectionLogTarget, "refusing a QUIC punch: this peer is over its punch budget",
              {{"device_id", device_id}, {"window_secs", std::uint64_t{30}}});
    journal.entries.push_back(proto::AttemptEntry{
        proto::attempt_method::Quic{std::string(kExchangedCandidatesText)},
        proto::attempt_outcome::Skipped{"peer exceeded 13 QUIC punches in 30s", std::nullopt}, 0});
    co_return tl::unexpected(ConnectFailure{
        MeshError::quic_failed("rate limited: more than 13 QUIC punches to this peer in 30s"), std::move(journal)});
  }
  const auto began = clock.now();
  // Passing nullopt does not clear anything: set_ice_config ignores it, so a configuration from an
  // earlier call stays in use.
  exchange->set_ice_config(turn_credentials ? std::optional(stun_turn_config_from(*turn_credentials)) : std::nullopt);
  // Both families are requested because this device speaks first and cannot yet know which ones
  // the peer has.
  auto gathered = co_await exchange->gather_endpoint_set(true, true, false);
  if (!gathered) {
    const auto text = gathered.error().display();
    log::warn(kConnectionLogTarget, "could not gather QUIC candidates", {{"device_id", device_id}, {"error", text}});
    co_return tl::unexpected(
        push_exchanged_candidates_entry(std::move(journal), text, quic_failed_outcome(text), elapsed_ms(clock, began)));
  }
  const EndpointSet set = *gathered;
  const auto offering = quic_endpoint_set_addresses(set);
  log::info(kConnectionLogTarget, "no locally vouched-for address for this peer; exchanging QUIC candidates",
            {{"device_id", device_id}, {"offering", offering.size()}, {"pinned", pinned_key.has_value()}});
  // The subscription must exist before the offer goes out. A quick peer could otherwise answer
  // before anyone listens, and the wait would end in a time-out.
  auto subscription = exchange_subscribe_signaling(signaling, peer);
  // The starting error is a placeholder; both branches below overwrite it before it is read.
  tl::expected<QuicCandidateMessage, CandidateExchangeError> answer = tl::unexpected(CandidateExchangeError{});
  auto sent = signaling_signal_peer(*signaling, peer, quic_candidates_offer_encode(offering));
  if (!sent) {
    answer = tl::unexpected(CandidateExchangeError{CandidateExchangeError::Kind::SignalingFailed, sent.error()});
  } else {
    answer = co_await quic_exchange_route_message(subscription, clock);
  }
  if (!answer) {
    const auto text = candidate_exchange_error_display(answer.error());
    log::warn(kConnectionLogTarget, "the QUIC candidate exchange failed", {{"device_id", device_id}, {"error", text}});
    co_return tl::unexpected(
        push_exchanged_candidates_entry(std::move(journal), text, quic_failed_outcome(text), elapsed_ms(clock, began)));
  }
  // The reader takes over the same subscription, so increments queued right behind the answer are
  // not lost. It is created just when the answer announced more; otherwise the race works from the
  // answer's candidates alone.
  auto trickle = answer->more ? quic_increment_reader(subscription, true) : nullptr;
  std::optional<QuicKey> expected;
  if (pinned_key) expected = *pinned_key;
  auto raced = co_await quic_punch_race_dial(set, std::move(answer->candidates), std::move(trickle), exchange->key(),
                                             expected, exchange->clock());
  if (!raced) {
    const auto text = raced.error().error.display();
    log::warn(kConnectionLogTarget, "no exchanged candidate completed a QUIC handshake",
              {{"device_id", device_id}, {"error", text}});
    co_return tl::unexpected(
        push_exchanged_candidates_entry(std::move(journal), text, quic_failed_outcome(text), elapsed_ms(clock, began)));
  }
  log::info(kConnectionLogTarget, "QUIC connection established by punching an exchanged candidate",
            {{"device_id", device_id},
             {"peer", socket_address_text(raced->addr)},
             {"kind", quic_candidate_kind_log(raced->kind)}});
  co_return ConnectedPeer{connected_peer::Quic{std::move(raced->connection.connection)}};
}

// Hops onto the exchange's executor and resumes the caller with the result. The arguments are
// copied into the spawned coroutine, except the signaling client: its shared pointer owns nothing,
// so the caller must keep the client alive until this call completes.
asio::awaitable<ConnectResult> StrandQuicExchange::connect_via_exchange(
    const proto::Uuid& device_id, const std::optional<TurnCredentials>& turn_credentials, SignalingClient& signaling,
    const PeerKey& /*identity_key*/, const std::optional<PeerKey>& pinned_key) {
  // The caller holds the client for the whole call; the subscription only borrows it.
  std::shared_ptr<SignalingClient> borrowed(std::shared_ptr<void>{}, &signaling);
  co_return co_await asio::co_spawn(
      exchange_->executor(),
      quic_connect_via_exchange(exchange_, device_id, pinned_key, turn_credentials, std::move(borrowed)),
      asio::use_awaitable);
}

// Both go through the strand, so they take effect in the order they are asked: a warm
// request after a cool one is never undone by the cool one landing later.
void StrandQuicExchange::pregather_request() {
  // The posted function holds its own shared pointer, so the exchange stays alive until it has
  // run, even if this wrapper is destroyed first.
  asio::post(exchange_->executor(), [exchange = exchange_] { exchange->pregather_request(); });
}

void StrandQuicExchange::cool_endpoints() {
  asio::post(exchange_->executor(), [exchange = exchange_] { exchange->cool_endpoints(); });
}

// Called directly and not posted, since QuicExchange guards this setting with its own mutex. It is
// in place when the call returns, so a pregather_request made afterwards finds a configuration and
// does not turn back.
void StrandQuicExchange::set_ice_config(const TurnCredentials& credentials) {
  exchange_->set_ice_config(stun_turn_config_from(credentials));
}

}  // namespace orb::mesh
