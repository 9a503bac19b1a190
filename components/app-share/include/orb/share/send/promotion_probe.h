// The direct-path probe of a single-file send that runs over a WebRTC data channel:
// every 5 s (on the injectable clock) it dials all of the target's addresses at once,
// each within 2 s, through the TCP stage's concurrent dial, and the first address that
// answers raises the promotion signal once; the connection is closed at once, the probe
// never carries data. It ends after that signal, when the transfer's token is cancelled,
// or when the send task aborts it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "orb/mesh/net/socket_address.h"
#include "orb/proto/uuid.h"
#include "orb/rt/cancel_token.h"
#include "orb/rt/clock.h"
#include "orb/share/send/send_connector.h"
#include "orb/share/stream/promotion_signal.h"

namespace orb::share {

inline constexpr std::chrono::seconds kPromotionProbePeriod{5};
inline constexpr std::chrono::seconds kPromotionProbeDialLimit{2};

// The probe itself, for the task the prober spawns.
boost::asio::awaitable<void> promotion_probe(std::vector<mesh::SocketAddress> addresses,
                                             rt::CancelToken cancel, PromotionSignal promote,
                                             proto::Uuid device_id, std::shared_ptr<rt::Clock> clock);

// The service's DirectPathProber: promotion_probe on `clock`.
std::shared_ptr<DirectPathProber> promotion_prober_new(std::shared_ptr<rt::Clock> clock);

}  // namespace orb::share
