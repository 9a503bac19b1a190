/*
 * Waits on several QUIC endpoints and an optional feed at once and returns whichever outcome comes
 * first: an inbound connection, a feed item, the end of the feed, or the end of the last endpoint.
 * Each open source has one pending wait in a shared operation set, and a wait that finishes
 * without deciding the step is started again. One call gives one outcome.
 */
#include "orb/mesh/candidates/accept_step.h"

#include <boost/asio/this_coro.hpp>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/rt/operation_set.h"

namespace orb::mesh {

namespace asio = boost::asio;

namespace {

struct Accepted {
  std::size_t index = 0;
  tl::expected<std::shared_ptr<QuicConnection>, QuicError> result;
};
struct FeedReady {};
using PassEvent = std::variant<Accepted, FeedReady>;

asio::awaitable<PassEvent> accept_on(std::size_t index, std::shared_ptr<QuicEndpoint> endpoint) {
  auto result = co_await endpoint->accept();
  co_return Accepted{index, std::move(result)};
}

// Only signals readiness and carries no item; the loop takes it with try_recv afterwards, so no
// item sits in a result nobody collects when an accept wins.
asio::awaitable<PassEvent> feed_ready(std::shared_ptr<rt::QueueReceiver<EndpointFeed>> feed) {
  co_await feed->ready();
  co_return FeedReady{};
}

}  // namespace

asio::awaitable<AcceptStepResult> quic_endpoint_accept_loop(std::vector<std::shared_ptr<const BoundEndpoint>> endpoints,
                                                            std::shared_ptr<rt::QueueReceiver<EndpointFeed>> feed) {
  rt::OperationSet<PassEvent> pass(co_await asio::this_coro::executor);
  std::size_t accepting = 0;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    pass.start(accept_on(i, endpoints[i]->endpoint));
    ++accepting;
  }
  if (feed) pass.start(feed_ready(feed));
  for (;;) {
    // Holds only when the step began with neither endpoints nor feed; with a feed alone it keeps
    // waiting.
    if (accepting == 0 && !feed) break;
    auto event = co_await pass.next();
    if (!event) break;
    if (std::holds_alternative<FeedReady>(*event)) {
      auto item = feed->try_recv();
      if (item) co_return accept_step::Fed{std::move(*item)};
      if (item.error() == rt::QueueFailure::Closed) co_return accept_step::FeedEnded{};
      pass.start(feed_ready(feed));
      continue;
    }
    auto& accepted = std::get<Accepted>(*event);
    const auto& entry = *endpoints[accepted.index];
    if (accepted.result) co_return accept_step::Inbound{std::move(*accepted.result), entry.local};
    if (accepted.result.error().kind == QuicErrorKind::EndpointClosed) {
      log::debug(kQuicLogTarget, "a QUIC endpoint stopped accepting", {{"local", socket_address_text(entry.local)}});
      // The last endpoint closing ends the step even while a feed is still there.
      if (--accepting == 0) break;
      continue;
    }
    log::debug(kQuicLogTarget, "an inbound QUIC connection could not be taken; still accepting on this endpoint",
               {{"local", socket_address_text(entry.local)}, {"error", accepted.result.error().display()}});
    pass.start(accept_on(accepted.index, entry.endpoint));
  }
  co_return accept_step::SetStopped{QuicError::of(QuicErrorKind::EndpointClosed)};
}

}  // namespace orb::mesh
