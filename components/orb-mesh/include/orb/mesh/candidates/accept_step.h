// One pass of accepting on an endpoint set: an accept on every endpoint at once, beside
// the next item of the set's endpoint feed. The endpoints give only connections whose
// handshake completed with a proven key, so a slow handshake never holds a pass.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <variant>
#include <vector>

#include "orb/mesh/candidates/endpoint_set.h"
#include "orb/mesh/candidates/punch_back.h"
#include "orb/rt/queue.h"

namespace orb::mesh {

namespace accept_step {
struct Inbound {
  std::shared_ptr<QuicConnection> connection;
  SocketAddress local;  // of the endpoint that took it
};
// Every endpoint of the pass has stopped accepting.
struct SetStopped {
  QuicError error;  // "the QUIC endpoint is no longer accepting connections"
};
struct Fed {
  EndpointFeed item;
};
struct FeedEnded {};
}  // namespace accept_step
using AcceptStepResult = std::variant<accept_step::Inbound, accept_step::SetStopped, accept_step::Fed, accept_step::FeedEnded>;

// `feed` none: the set alone. Whatever ends the pass drops its other accepts; a feed
// item is taken only when it ends the pass.
boost::asio::awaitable<AcceptStepResult> quic_endpoint_accept_loop(
    std::vector<std::shared_ptr<const BoundEndpoint>> endpoints, std::shared_ptr<rt::QueueReceiver<EndpointFeed>> feed);

}  // namespace orb::mesh
