// The discovery stand-in: state only, no network.
#include "orb/runtime/discovery_standin.h"

#include "orb/log/log.h"

namespace orb::runtime {
namespace {

// Holds the state of a discovery service without touching the network. Starting it builds the
// service from the device identity and port and logs that local discovery is unavailable; the
// advertise calls then flip a flag, and a rename replaces the stored name. The name is shared
// between threads under name_mutex_, which both the reader and mdns_rename take. The operations
// here have no failing path, although their result types allow for one.
constexpr std::string_view kDiscoveryLogTarget = "orb_mesh::discovery::service";

}  // namespace

DiscoveryService::DiscoveryService(proto::Uuid device_id, std::string display_name,
                                   std::uint16_t port)
    : device_id_(device_id), port_(port), display_name_(std::move(display_name)) {}

// Returns a copy made under the lock, so the caller's text stays valid when mdns_rename replaces
// the name.
std::string DiscoveryService::display_name() const {
  std::lock_guard lock(name_mutex_);
  return display_name_;
}

tl::expected<std::shared_ptr<DiscoveryService>, DiscoveryError> discovery_service_start(
    const identity::DeviceIdentity& identity, std::uint16_t transfer_port) {
  auto service =
      std::make_shared<DiscoveryService>(identity.id, identity.display_name, transfer_port);
  log::info(kDiscoveryLogTarget,
            "mDNS discovery is not available in this build; this device is not advertised "
            "and finds no local devices",
            {{"device_id", proto::uuid_to_string(identity.id)}, {"port", transfer_port}});
  return service;
}

tl::expected<void, DiscoveryError> discovery_service_stop(DiscoveryService& service) {
  // The signal is sent only if someone is subscribed; stopping without receivers still succeeds.
  if (service.stop_signal_.receiver_count() > 0) service.stop_signal_.send(true);
  log::info(kDiscoveryLogTarget, "discovery service stopped");
  return {};
}

tl::expected<void, DiscoveryError> mdns_advertise_on(DiscoveryService& service) {
  // Records the wish alone, so repeated calls change nothing further.
  service.want_advertise_.store(true);
  return {};
}

tl::expected<void, DiscoveryError> mdns_advertise_off(DiscoveryService& service) {
  service.want_advertise_.store(false);
  return {};
}

tl::expected<void, DiscoveryError> mdns_rename(DiscoveryService& service,
                                               std::string_view display_name) {
  std::lock_guard lock(service.name_mutex_);
  service.display_name_ = std::string(display_name);
  return {};
}

}  // namespace orb::runtime
