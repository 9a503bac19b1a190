// Which devices went away in the last ten minutes, and when: the failure diagnosis asks
// how long ago a device it cannot reach was lost. Local losses count only one at a
// time: a second local loss within two minutes of another means the network (or this
// machine) went away rather than the device, so it withdraws the local entries of
// those two minutes and is not recorded itself. A local loss is recorded only while
// signaling is "online" and mDNS discovery is healthy; an offline notice from the
// signaling server is always recorded. Nothing here fails.
//
// The record is the runtime's recent_observations: its list holds the instants of the
// local losses of the last 120 s, its map the recorded losses (flag = local).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "orb/proto/uuid.h"

namespace orb::runtime {

class Runtime;

enum class LossOrigin { LocalLoss, LocalLossDiscoveryUnhealthy, RemoteOffline };

// Ignored while the device is still in the local or the remote device table.
boost::asio::awaitable<void> note_device_lost(std::shared_ptr<Runtime> runtime, proto::Uuid id,
                                              LossOrigin origin);

// The age of the device's entry in milliseconds, or none.
boost::asio::awaitable<std::optional<std::uint64_t>> lost_device_age_ms(
    std::shared_ptr<Runtime> runtime, proto::Uuid id);

// Takes a device that showed up again out of the record.
boost::asio::awaitable<void> forget_lost_device(std::shared_ptr<Runtime> runtime, proto::Uuid id);

// LocalLossDiscoveryUnhealthy when the watchdog lists "discovery_forwarder" in any state
// but "healthy", LocalLoss otherwise.
LossOrigin local_loss_origin(const Runtime& runtime);

}  // namespace orb::runtime
