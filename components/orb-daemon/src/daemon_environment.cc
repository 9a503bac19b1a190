/*
 * Collects the start's settings through a lookup function, so the same reading serves the real
 * process and a caller that supplies values of its own. Most raw values go to a parser of the
 * component they concern, and the results are gathered in one struct. The test CA variable names a
 * file, which is read and checked here as well.
 */
#include "daemon_environment.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "orb/account/account_client.h"
#include "orb/log/log.h"
#include "orb/mesh/discovery/discovery_service.h"
#include "orb/mesh/turn/relay_tls.h"
#include "orb/proto/process_environment.h"
#include "orb/runtime/runtime_start.h"
#include "orb/runtime/watchdog.h"
#include "orb/share/module/offer_answers.h"

namespace orb::daemon {

DaemonEnvironment daemon_environment_read(const EnvironmentLookup& lookup) {
  DaemonEnvironment environment;
  // Set but empty counts as unset. The value is copied into a string, so the struct does not
  // depend on the storage behind the lookup's view.
  if (auto command = lookup("VELTRINO_TEST_IPC_THROW_ON"); command && !command->empty()) {
    environment.ipc_fault_command = std::string(*command);
  }
  environment.local_addresses.relay_only =
      mesh::local_address_switch_on(lookup("ORB_MESH_TEST_RELAY_ONLY"));
  environment.local_addresses.exclude_overlay =
      mesh::local_address_switch_on(lookup("ORB_MESH_TEST_EXCLUDE_OVERLAY"));
  environment.mdns_records = mesh::mdns::responder_options_from(lookup("VELTRINO_TEST_MDNS_TTL_S"));
  environment.mdns_stale_age = mesh::stale_age_from(lookup("VELTRINO_TEST_MDNS_STALE_MS"));
  environment.ble_peer_timeout = mesh::ble::ble_peer_timeout_from(lookup("VELTRINO_TEST_BLE_PEER_TIMEOUT_MS"));
  environment.offer_deadline =
      share::share_offer_deadline_override(lookup(share::kTestOfferDeadlineVariable));
  // Read as the offer deadline is: a positive count of milliseconds, else the default.
  environment.exchange_warm_tick = share::share_offer_deadline_override(lookup(share::kTestWarmTickVariable));
  environment.exchange_retire_grace =
      share::share_offer_deadline_override(lookup(share::kTestRetireGraceVariable));
  // Presence is what counts, not the value: even "0" turns QUIC off.
  if (auto no_quic = lookup("VELTRINO_TEST_NO_QUIC"); no_quic && !no_quic->empty()) {
    environment.no_quic = true;
  }
  environment.stall_threshold = runtime::stall_threshold_from(lookup("VELTRINO_TEST_STALL_MS"));
  environment.server_base_url = runtime::server_base_url_from(lookup(account::kServerUrlEnv));
  // Takes the lookup itself instead of one value, because the folders come from more than one
  // variable.
  environment.paths = proto::paths_environment_read(lookup);
  environment.test_ca_pem = test_ca_roots_from(lookup("VELTRINO_TEST_CA_FILE"));
  return environment;
}

std::vector<std::string> test_ca_roots_from(std::optional<std::string_view> path) {
  if (!path || path->empty()) return {};
  std::ifstream file{std::filesystem::path(*path), std::ios::binary};
  std::stringstream text;
  text << file.rdbuf();
  // Covers two cases: a file that could not be opened leaves the stream failed, and text without a
  // certificate counts 0. Neither stops the start.
  if (!file || mesh::relay_tls_pem_certificate_count(text.str()) == 0) {
    log::warn("orb_daemon", "the test CA file holds no usable certificate; it is not trusted",
              {{"path", *path}});
    return {};
  }
  // The text is kept whole as one entry, so a file with three certificates still gives a vector of
  // one.
  return {text.str()};
}

// Each call reads the variables anew and returns a struct of its own.
DaemonEnvironment daemon_environment_of_process() {
  return daemon_environment_read(proto::process_environment_value);
}

}  // namespace orb::daemon
