// Punching back at an offering peer: QUIC dials from this device's own unrelayed
// endpoints towards the peer's candidates, so that this device's NAT opens towards the
// peer before the peer's own dial comes. A punch-back never keeps a connection (the
// offerer connects); its outcomes are only logged. One worker per offer follows the
// endpoints of a gather still binding and starts a punch-back for each batch, all within
// one budget of 32 dials, and gives up 3.7 s in.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "orb/identity/device_identity.h"
#include "orb/mesh/candidates/endpoint_set.h"
#include "orb/proto/uuid.h"
#include "orb/rt/clock.h"
#include "orb/rt/queue.h"

namespace orb::mesh {

inline constexpr std::chrono::milliseconds kPunchBackBudget{700};
inline constexpr std::chrono::milliseconds kPunchBackFollowBudget{3700};

namespace endpoint_feed {
// One host endpoint the moment it is bound.
struct Bound {
  std::shared_ptr<const BoundEndpoint> endpoint;
};
// The whole list once binding has finished.
struct HostEndpoints {
  EndpointSet set;
};
}  // namespace endpoint_feed
using EndpointFeed = std::variant<endpoint_feed::Bound, endpoint_feed::HostEndpoints>;

struct PunchBackDialConfig {
  identity::DeviceSigningKey key;
  std::optional<QuicKey> expected_peer_key;
  std::shared_ptr<rt::Clock> clock;
};

struct PunchBack {
  proto::Uuid peer;
  std::vector<std::shared_ptr<const BoundEndpoint>> endpoints;
  std::vector<Candidate> targets;
  PunchBackDialConfig dial_config;
  std::uint64_t offered_srflx = 0;
};

// What the worker keeps across its punch-backs.
struct PunchBackBudget {
  std::uint64_t dials_used = 0;
  std::vector<SocketAddress> used_locals;
};

// Chooses, in order, the unrelayed endpoints not used before, as many as the dials left
// allow for every target (no target counts as one); the budget takes the dials chosen.
PunchBack punch_back_build(const std::vector<std::shared_ptr<const BoundEndpoint>>& endpoints,
                           const std::vector<Candidate>& targets, const PunchBackDialConfig& dial_config,
                           const proto::Uuid& peer, std::uint64_t offered_srflx, PunchBackBudget& budget);

enum class PunchBackOutcome : std::uint8_t { NoEndpoint, Handshake, Sent, Failed };

// One punch-back: every target from every chosen endpoint for 700 ms; a connection that
// completes is dropped at once.
boost::asio::awaitable<PunchBackOutcome> quic_punch_back(PunchBack punch);

// Follows `feed` until it has closed and every punch-back it started has ended, or until
// 3.7 s have passed (then the running punch-backs are dropped); true when it finished.
boost::asio::awaitable<bool> punch_back_select(rt::QueueReceiver<EndpointFeed> feed, proto::Uuid peer,
                                               std::vector<Candidate> targets, PunchBackDialConfig dial_config,
                                               std::uint64_t offered_srflx);

}  // namespace orb::mesh
