// The mDNS discovery service: one per process, owned by the runtime. It registers this
// device as an instance of "_veltrino._tcp.local." whose TXT record says who it is and
// how to reach it, switches that registration on and off as the visibility asks,
// refreshes the display name, and browses for the other instances on the network. Two
// plain tasks keep the table of devices seen by mDNS: the browse loop (found, updated,
// lost as the responder reports them) and the stale reaper (drops a record not resolved
// again for three minutes). Both end when the service is stopped or discarded.
//
// Every responder failure comes back as a DiscoveryError with a fixed frame around the
// responder's own text; nothing is retried here, the callers log and go on. A failed
// start fails the runtime's start.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "orb/identity/device_identity.h"
#include "orb/mesh/discovery/discovered_device.h"
#include "orb/mesh/discovery/discovery_event.h"
#include "orb/mesh/discovery/mdns/responder.h"
#include "orb/rt/broadcast.h"
#include "orb/rt/clock.h"
#include "orb/rt/rw_lock.h"
#include "orb/rt/watch.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::mesh {

inline constexpr std::string_view kServiceType = "_veltrino._tcp.local.";
// The longest display name the announcement carries: its TXT entry "name=..." holds at
// most 255 bytes.
inline constexpr std::size_t kMaxAnnouncedNameBytes = 255 - std::string_view("name=").size();

using TxtProperties = std::vector<std::pair<std::string, std::string>>;
using ResponderFactory =
    std::function<tl::expected<std::shared_ptr<mdns::Responder>, std::string>()>;

struct DiscoveryOptions {
  boost::asio::any_io_executor executor;
  // The clock of the records' last_seen and of the reaper's pause.
  std::shared_ptr<rt::Clock> clock;
  // Where the browse loop waits for the responder's events.
  std::shared_ptr<boost::asio::thread_pool> blocking_pool;
  // The real responder with `responder` when empty.
  ResponderFactory create_responder;
  mdns::ResponderOptions responder;
  // A record not resolved again for longer than this is dropped.
  rt::Clock::duration stale_age = std::chrono::seconds(180);
  rt::Clock::duration reaper_pause = std::chrono::seconds(5);
  // QUIC answers on the transfer port: the record says "quic" = "1".
  bool quic_on_transfer_port = false;
};

// The stale age a value of VELTRINO_TEST_MDNS_STALE_MS gives (none: unset), which the
// service's start reads: decimal milliseconds, non-zero, shorten it for tests that watch
// a killed peer go; anything else keeps 180 s.
rt::Clock::duration stale_age_from(std::optional<std::string_view> millis_text);

class DiscoveryService {
 public:
  DiscoveryService(std::string fullname, std::string instance_name,
                   std::shared_ptr<mdns::Responder> responder, TxtProperties txt,
                   std::uint16_t port, std::shared_ptr<rt::Clock> clock);
  DiscoveryService(const DiscoveryService&) = delete;
  DiscoveryService& operator=(const DiscoveryService&) = delete;

  const std::string& fullname() const { return fullname_; }
  const std::string& instance_name() const { return instance_name_; }
  std::uint16_t port() const { return port_; }
  bool wants_advertise() const { return want_advertise_.load(); }
  bool is_advertising() const { return advertising_.load(); }
  // The "name" entry of the TXT record currently advertised (or to be advertised).
  std::string display_name() const;
  TxtProperties txt_properties() const;
  // Why the instance is not announced although advertising is wanted: the latest
  // registration's failure, until a registration succeeds or advertising is no longer
  // wanted.
  std::optional<std::string> announce_failure() const;

  // A receiver that sees the events sent from now on.
  rt::BroadcastReceiver<DiscoveryEvent> subscribe() const { return discovery_events_.subscribe(); }

  // The devices mDNS currently knows; the browse loop and the reaper write it.
  const std::shared_ptr<rt::AsyncRwLock<DeviceTable>>& mdns_devices() const {
    return mdns_devices_;
  }

 private:
  friend tl::expected<std::shared_ptr<DiscoveryService>, DiscoveryError> discovery_service_start(
      const identity::DeviceIdentity& identity, std::uint16_t port, DiscoveryOptions options);
  friend tl::expected<void, DiscoveryError> discovery_service_stop(DiscoveryService& service);
  friend tl::expected<void, DiscoveryError> mdns_register(DiscoveryService& service);
  friend tl::expected<void, DiscoveryError> mdns_advertise_on(DiscoveryService& service);
  friend tl::expected<void, DiscoveryError> mdns_advertise_off(DiscoveryService& service);
  friend tl::expected<void, DiscoveryError> mdns_reconcile_advertising(DiscoveryService& service);
  friend tl::expected<void, DiscoveryError> mdns_rename(DiscoveryService& service,
                                                        std::string_view display_name);
  tl::expected<void, DiscoveryError> reconcile_locked();
  tl::expected<void, DiscoveryError> unregister_instance(std::string_view failure_frame);
  void set_announce_failure(std::optional<std::string> failure);

  const std::string fullname_;
  const std::string instance_name_;
  const std::shared_ptr<mdns::Responder> daemon_;
  const std::shared_ptr<rt::AsyncRwLock<DeviceTable>> mdns_devices_;
  rt::BroadcastSender<DiscoveryEvent> discovery_events_{kDiscoveryEventCapacity};
  rt::WatchSender<bool> stop_signal_{false};
  mutable std::mutex txt_mutex_;
  TxtProperties txt_properties_;
  mutable std::mutex failure_mutex_;
  std::optional<std::string> announce_failure_;
  // Serialises every register and unregister of the instance: the reconciliation and
  // the rename both take it, so a rename can never leave the instance registered
  // while advertising is not wanted.
  std::mutex advertise_lock_;
  const std::uint16_t port_;
  std::atomic<bool> advertising_{true};
  std::atomic<bool> want_advertise_{true};
  std::atomic<bool> stopped_{false};
  const std::shared_ptr<rt::Clock> clock_;
};

// Creates the responder, registers this device, starts browsing and spawns the browse
// loop and the stale reaper. A failure after the registration leaves it registered.
tl::expected<std::shared_ptr<DiscoveryService>, DiscoveryError> discovery_service_start(
    const identity::DeviceIdentity& identity, std::uint16_t port, DiscoveryOptions options);

// Ends both tasks, unregisters the instance and shuts the responder down. A second
// stop fails with AlreadyStopped.
tl::expected<void, DiscoveryError> discovery_service_stop(DiscoveryService& service);

// "id", "name", "pk", "port", "platform" = "linux", and "quic" = "1" only when QUIC
// answers on `port`.
TxtProperties mdns_txt_properties_build(const identity::DeviceIdentity& identity,
                                        std::uint16_t port, bool quic_on_port);

// Registers the instance with the current TXT record; leaves `advertising` alone. Its
// failure is kept as the announce failure, its success clears that.
tl::expected<void, DiscoveryError> mdns_register(DiscoveryService& service);
tl::expected<void, DiscoveryError> mdns_advertise_on(DiscoveryService& service);
tl::expected<void, DiscoveryError> mdns_advertise_off(DiscoveryService& service);
// Brings the registration in line with `want_advertise`.
tl::expected<void, DiscoveryError> mdns_reconcile_advertising(DiscoveryService& service);
// Puts the new name into the TXT record and, while advertising, registers again. A
// failed re-registration leaves `advertising` false, so the next reconciliation
// registers the instance again; so does this rename when an earlier registration failed
// while advertising was wanted.
tl::expected<void, DiscoveryError> mdns_rename(DiscoveryService& service,
                                               std::string_view display_name);

// A peer's resolved instance as a device record, or a Parse error naming what is
// missing or malformed; an instance whose label is not the UUID its "id" names is
// malformed too (one host could otherwise plant any number of devices). Addresses that cannot reach
// the peer (loopback, link-local, unspecified, multicast) are dropped; IPv4 ones come first.
tl::expected<DiscoveredDevice, DiscoveryError> mdns_parse_resolved(
    const mdns::ResolvedService& service, rt::Clock::time_point now);

// What the browse loop lets one sender, and all of them together, put into the table;
// a new device beyond either is dropped, with one WARN per burst.
inline constexpr std::size_t kMdnsDevicesPerSource = 4;
inline constexpr std::size_t kMdnsDevicesTotal = 256;

// The two tasks; discovery_service_start spawns them. Exposed for tests that drive
// them over a stand-in responder.
boost::asio::awaitable<void> mdns_browse_loop(mdns::BrowseReceiver receiver,
                                              std::shared_ptr<rt::AsyncRwLock<DeviceTable>> devices,
                                              rt::BroadcastSender<DiscoveryEvent> events,
                                              rt::WatchReceiver<bool> stop_signal,
                                              proto::Uuid own_id,
                                              std::shared_ptr<boost::asio::thread_pool> pool,
                                              std::shared_ptr<rt::Clock> clock);
boost::asio::awaitable<void> mdns_stale_reaper(std::shared_ptr<rt::AsyncRwLock<DeviceTable>> devices,
                                               rt::BroadcastSender<DiscoveryEvent> events,
                                               rt::WatchReceiver<bool> stop_signal,
                                               std::shared_ptr<rt::Clock> clock,
                                               rt::Clock::duration stale_age,
                                               rt::Clock::duration pause);

}  // namespace orb::mesh
