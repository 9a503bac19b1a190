// What the service takes from its environment, read once by its start and handed to
// the components that use it; nothing below the start reads the environment. Apart from
// the server's address, the variables are test switches and timings that tests set on
// the child service's environment. A value that does not parse leaves the default.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orb/mesh/discovery/mdns/responder.h"
#include "orb/mesh/discovery/ble/ble_backend.h"
#include "orb/mesh/quic/local_addresses.h"
#include "orb/proto/paths.h"
#include "orb/rt/clock.h"

namespace orb::daemon {

struct DaemonEnvironment {
  // VELTRINO_TEST_IPC_THROW_ON when set and not empty: the IPC server's test-only fault.
  std::optional<std::string> ipc_fault_command;
  // ORB_MESH_TEST_RELAY_ONLY, ORB_MESH_TEST_EXCLUDE_OVERLAY.
  mesh::LocalAddressSwitches local_addresses;
  // VELTRINO_TEST_MDNS_TTL_S: both TTLs of the responder's records.
  mesh::mdns::ResponderOptions mdns_records;
  // VELTRINO_TEST_MDNS_STALE_MS: when an mDNS record not seen again is dropped.
  rt::Clock::duration mdns_stale_age = std::chrono::seconds(180);
  // VELTRINO_TEST_BLE_PEER_TIMEOUT_MS: when a device not heard over Bluetooth is lost.
  rt::Clock::duration ble_peer_timeout = mesh::ble::kBlePeerTimeout;
  // VELTRINO_TEST_OFFER_DEADLINE_MS: every incoming offer's deadline.
  std::optional<std::chrono::milliseconds> offer_deadline;
  // VELTRINO_TEST_WARM_TICK_MS, VELTRINO_TEST_RETIRE_GRACE_MS: the candidate exchange's
  // warm tick and the grace of a set taken out of use.
  std::optional<std::chrono::milliseconds> exchange_warm_tick;
  std::optional<std::chrono::milliseconds> exchange_retire_grace;
  // VELTRINO_TEST_NO_QUIC when set and not empty: the transfer port binds TCP alone, so
  // the device announces no QUIC.
  bool no_quic = false;
  // VELTRINO_TEST_STALL_MS: the watchdog's stall threshold.
  rt::Clock::duration stall_threshold{};
  // VELTRINO_SERVER_URL: the account and signaling server.
  std::string server_base_url;
  // VELTRINO_TEST_CA_FILE: the PEM text of a test CA trusted besides the system's roots
  // by the signaling WebSocket, the HTTP client and TURN over TLS; none when unset,
  // empty or unusable (one WARN).
  std::vector<std::string> test_ca_pem;
  // VELTRINO_DATA_DIR and the user's folders: the data directory, the socket and the
  // default save folder.
  proto::PathsEnvironment paths;
};

// A variable's value by name; none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string_view>(std::string_view)>;

DaemonEnvironment daemon_environment_read(const EnvironmentLookup& lookup);
// The certificates of the test CA file at `path` (none: unset).
std::vector<std::string> test_ca_roots_from(std::optional<std::string_view> path);
// Over this process's environment.
DaemonEnvironment daemon_environment_of_process();

}  // namespace orb::daemon
