// Our own multicast DNS responder and DNS-SD browser. One responder per process runs
// its own thread: it answers for the services registered with it on every multicast
// interface of the machine (following interfaces as they come and go), probes and
// announces them, sends goodbyes when they are unregistered or the responder shuts
// down, and keeps a cache of what browsed service types other hosts announce, asking
// again before records expire so that a live peer keeps being resolved.
//
// Callers see plain values: a service description to register, and a receiver of
// browse events read by blocking (the discovery service reads it on the blocking pool).
// Every failure is a text; the discovery service wraps it into its own error.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "orb/mesh/discovery/mdns/browse_channel.h"
#include "orb/mesh/discovery/mdns/service_info.h"

namespace orb::mesh::mdns {

// The reading end of one browse. Copies share the same queue; any number of threads
// may wait on it. Closed when the browse stops or the responder shuts down. (Defined
// here, over BrowseChannel, so that a stand-in responder in tests can hand one out.)
class BrowseReceiver {
 public:
  explicit BrowseReceiver(std::shared_ptr<BrowseChannel> channel) : channel_(std::move(channel)) {}

  // The next event; none once the channel is closed and drained.
  std::optional<BrowseEvent> recv() { return channel_->recv(); }
  // As recv, but gives up after `timeout`; `timed_out` tells the two nones apart.
  std::optional<BrowseEvent> recv_for(std::chrono::milliseconds timeout, bool& timed_out) {
    return channel_->recv_for(timeout, timed_out);
  }
  bool closed() const { return channel_->closed(); }

 private:
  std::shared_ptr<BrowseChannel> channel_;
};

// Timings the responder uses; tests shorten them.
struct ResponderOptions {
  std::uint16_t port = 5353;
  // TTL of the records that name this host (SRV, A, AAAA, NSEC) and of the TXT record.
  std::uint32_t host_record_ttl_s = 120;
  // TTL of the PTR records (service type and instance enumeration).
  std::uint32_t ptr_record_ttl_s = 4500;
  // How often the interface list is read again.
  std::chrono::milliseconds interface_poll{std::chrono::seconds(2)};
};

// The options with a value of the test override VELTRINO_TEST_MDNS_TTL_S applied (none:
// unset), which the service's start reads: decimal seconds, at least 1, set both TTLs;
// anything else leaves the defaults.
ResponderOptions responder_options_from(std::optional<std::string_view> ttl_seconds);

class Responder {
 public:
  // Opens the sockets (IPv4 and IPv6, port 5353 shared with other responders of the
  // host) and starts the thread.
  static tl::expected<std::shared_ptr<Responder>, std::string> create(
      ResponderOptions options = {});

  virtual ~Responder() = default;

  // Probes, then announces. Registering a fullname again replaces its description
  // (a name unregistered in the last few seconds is announced at once, unprobed).
  virtual tl::expected<void, std::string> register_service(const ServiceInfo& info) = 0;
  // Sends goodbyes for the instance; fails when the name is not registered.
  virtual tl::expected<void, std::string> unregister(std::string_view fullname) = 0;
  // Starts browsing a service type: queries at once, then keeps the cache fresh.
  virtual tl::expected<BrowseReceiver, std::string> browse(std::string_view service_type) = 0;
  // Goodbyes for every registered instance, closes every browse channel, stops the
  // thread. Later calls fail with "responder already shut down".
  virtual tl::expected<void, std::string> shutdown() = 0;
};

}  // namespace orb::mesh::mdns
