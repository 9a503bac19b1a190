// The Bluetooth LE backend's view of who is advertising nearby, shared by the
// advertisement handler (on the D-Bus strand), the resolve tasks and the expiry sweep.
// It turns what they report into the discovery events to send: an advertiser is listed
// once (DeviceFound, source Local, no addresses), refreshed while heard (DeviceSeen) and
// lost once when silent (DeviceLost). Two short mutexes, never held together and never
// across a wait; events are answered, not sent, so the caller sends them unlocked.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "discovery/ble/resolve_state.h"
#include "orb/mesh/discovery/ble/ble_platform.h"
#include "orb/mesh/discovery/discovery_event.h"

namespace orb::mesh::ble {

using ResolveRead = std::variant<resolve_read::OpenFailed, resolve_read::TimedOut,
                                 resolve_read::Failed, resolve_read::Nothing, resolve_read::Bytes>;

class AdvertiserTable {
 public:
  explicit AdvertiserTable(rt::Clock::duration peer_timeout) : last_seen_{{}, peer_timeout} {}

  struct Heard {
    bool start_resolve = false;                      // the caller starts a resolve task
    std::optional<discovery_event::DeviceSeen> seen;  // a known device heard again
  };
  // One advertisement from `address`.
  Heard advertisement(BleAddress address, Instant now);

  // The end of a resolve that advertisement() asked for; logs failures and answers the
  // DeviceFound of a device id not listed yet.
  std::optional<discovery_event::DeviceFound> resolve_finished(BleAddress address, ResolveRead read,
                                                               Instant now);

  // One sweep tick; logs wedged resolves and answers the devices lost.
  std::vector<discovery_event::DeviceLost> sweep(Instant now);

 private:
  std::mutex resolve_mutex_;
  ResolveState resolve_state_;
  std::mutex seen_mutex_;
  LastSeen last_seen_;
};

}  // namespace orb::mesh::ble
