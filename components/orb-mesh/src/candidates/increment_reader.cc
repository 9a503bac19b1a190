/*
 * Picks one peer's follow-up candidate batches out of the shared signaling events and offers them
 * as a callback that a punch race can await. Each call gives one batch, and nullopt once the peer
 * has sent its last, the connection has closed or the cap has been reached.
 */
#include "orb/mesh/candidates/increment_reader.h"

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"

namespace orb::mesh {

namespace asio = boost::asio;

// The finished flag is set in the same call that returns the last batch, so that batch is still
// delivered and the next call returns nullopt without waiting for an event.
asio::awaitable<std::optional<std::vector<Candidate>>> quic_exchange_read_increments(QuicIncrementReader& reader) {
  while (!reader.finished_) {
    auto event = co_await reader.events_->recv();
    if (!event) {
      if (event.error().kind == rt::BroadcastRecvError::Kind::Lagged) {
        log::warn(kQuicCandidatesLogTarget, "signaling events lagged during candidate exchange",
                  {{"skipped", event.error().missed}});
        // Lagging loses events but leaves the stream usable, so reading goes on. If the lost
        // events included the final batch, this call keeps waiting; the race's own quiet limit
        // bounds that.
        continue;
      }
      log::debug(kQuicCandidatesLogTarget, "no more trickled candidates: the relay is gone",
                 {{"error", "signaling connection closed"}});
      reader.finished_ = true;
      break;
    }
    const auto* signal = std::get_if<signaling_event::Signal>(&*event);
    if (signal == nullptr || signal->from != reader.peer_) continue;
    auto message = quic_candidates_message_decode(signal->payload);
    if (!message || message->message_kind != QuicCandidateMessageKind::More) {
      log::trace(kQuicCandidatesLogTarget, "skipping a relayed payload that is not a candidate increment");
      continue;
    }
    // Counting happens after the filters, so other peers' signals and unrelated payloads do not
    // use up the cap. The batch that reaches the cap is still returned.
    ++reader.received_;
    if (!message->more) {
      reader.finished_ = true;
    } else if (reader.received_ >= kQuicIncrementCap) {
      reader.finished_ = true;
      log::warn(kQuicCandidatesLogTarget, "peer sent more candidate increments than this device reads",
                {{"cap", kQuicIncrementCap}});
    }
    log::debug(kQuicCandidatesLogTarget, "a peer trickled candidates while the punch was running",
               {{"count", message->candidates.size()}, {"more", message->more}, {"received", reader.received_}});
    co_return std::move(message->candidates);
  }
  co_return std::nullopt;
}

ExchangeSubscription exchange_subscribe_signaling(std::shared_ptr<SignalingClient> client, proto::Uuid peer) {
  auto events = std::make_shared<rt::BroadcastReceiver<SignalingEvent>>(signaling_subscribe(*client));
  return ExchangeSubscription{std::move(client), std::move(events), peer};
}

std::shared_ptr<QuicIncrementReader> quic_increment_reader(const ExchangeSubscription& subscription, bool more) {
  return std::make_shared<QuicIncrementReader>(subscription.events, subscription.peer, more);
}

// The coroutine reaches the reader through the closure, so the callback object has to outlive any
// call still running; owning the reader there keeps it alive too.
PunchTrickle quic_increment_trickle(std::shared_ptr<QuicIncrementReader> reader) {
  return [reader]() -> asio::awaitable<std::optional<std::vector<Candidate>>> {
    co_return co_await quic_exchange_read_increments(*reader);
  };
}

}  // namespace orb::mesh
