// Builds the service's runtime and brings it into running state, in a fixed order: data
// directory, identity database, device identity, account endpoint, restored session,
// device registration, save folder, discovery, the Bluetooth setting, the runtime object
// with its watchdog, saved visibility, contacts, the signaling connection and the
// long-running tasks. Local resources are required: when one fails the start fails
// with that step's display text and nothing of the partly built runtime survives.
// Everything that needs the network is logged and passed over; without a signaling
// server the service runs in local-only mode and a retry task keeps trying.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/mesh/discovery/discovery_service.h"
#include "orb/proto/paths.h"
#include "orb/rt/clock.h"
#include "orb/runtime/runtime.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::runtime {

struct RuntimeOptions {
  // Where the runtime's tasks run; the awaiting coroutine's executor when absent. Pass
  // the worker pool's executor itself, not a strand, or every task shares one strand.
  std::optional<boost::asio::any_io_executor> executor;
  // The clock of every timer; a SteadyClock when null.
  std::shared_ptr<rt::Clock> clock;
  // The wall clock the session refresh compares token expiries with; the system's when
  // empty.
  WallClock wall_clock;
  // The data directory; paths_data_dir(paths) (VELTRINO_DATA_DIR or the default) when absent.
  std::optional<std::filesystem::path> data_dir;
  // The environment the service's start read: the data directory when none is given
  // above, and the default save folder.
  proto::PathsEnvironment paths;
  // The pool for blocking work such as the Wi-Fi lookup; a pool of one thread owned by
  // the runtime when null.
  std::shared_ptr<boost::asio::thread_pool> blocking_pool;
  // The lanes transfer connections run on, each on one thread; with none (or null) they
  // run on the executor above.
  std::shared_ptr<rt::WorkerLanes> lanes;
  // The Wi-Fi name lookup; iw_link_ssid_probe when empty.
  WifiSsidProbe wifi_ssid_probe;
  // The mDNS responder of the discovery service; the real one (multicast on every
  // interface) when empty. In-process tests pass a stand-in that sends nothing.
  mesh::ResponderFactory mdns_responder;
  // The account service's base URL (the service's start reads it with
  // server_base_url_from); the built-in endpoint when absent. In-process tests pass a
  // loopback URL so that nothing is looked up or sent off the machine.
  std::optional<std::string> server_base_url;
  // Trusted besides the system's roots for https and wss (the service's start reads
  // VELTRINO_TEST_CA_FILE into it).
  std::vector<std::string> extra_roots_pem = {};
  // QUIC answers on the transfer port (the share module bound its QUIC listener there).
  bool quic_on_transfer_port = false;
  // Test timings, which the service's start reads from the environment: the real mDNS
  // responder's record TTLs (VELTRINO_TEST_MDNS_TTL_S), the age at which an mDNS record
  // not seen again is dropped (VELTRINO_TEST_MDNS_STALE_MS) and the watchdog's stall
  // threshold (VELTRINO_TEST_STALL_MS; the health policy's when absent).
  mesh::mdns::ResponderOptions mdns_records;
  rt::Clock::duration mdns_stale_age = std::chrono::seconds(180);
  std::optional<rt::Clock::duration> stall_threshold;
  // The Bluetooth LE platform: BlueZ on the system bus when empty. In-process tests
  // pass the fake's. How long a silent device stays listed over Bluetooth
  // (VELTRINO_TEST_BLE_PEER_TIMEOUT_MS).
  BlePlatformFactory ble_platform;
  rt::Clock::duration ble_peer_timeout = kBlePeerTimeout;
};

// The server base URL a value of VELTRINO_SERVER_URL gives (none: unset): the value
// verbatim when it is valid UTF-8 (empty included), else the built-in endpoint.
std::string server_base_url_from(std::optional<std::string_view> value);

boost::asio::awaitable<tl::expected<std::shared_ptr<Runtime>, std::string>> runtime_start(
    std::uint16_t transfer_port, RuntimeOptions options = {});

}  // namespace orb::runtime
