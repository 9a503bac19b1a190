// The service's start reads its test switches and timings from the environment once:
// each variable's text lands in its field, and a text that does not parse, or an unset
// variable, leaves the field's default.
#include "daemon_environment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "orb/log/capture_sink.h"
#include "support/signaling_test_server.h"
#include "support/temp_dir.h"

namespace orb::daemon {
namespace {

using namespace std::chrono_literals;

using Variables = std::map<std::string, std::string, std::less<>>;

// Stands in for the process environment, so the tests neither depend on the real one nor change
// it. An unset variable gives nullopt, while one set to empty text gives an empty view, so the
// reader can tell them apart. The transparent std::less<> lets find take the string_view without
// building a string.
DaemonEnvironment read(const Variables& variables) {
  return daemon_environment_read([&](std::string_view name) -> std::optional<std::string_view> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return std::string_view(found->second);
  });
}

// The BLE peer timeout is not checked here; its 30 s default shows in the rows of the next test
// whose values are refused.
TEST(DaemonEnvironment, NothingSetGivesTheDefaults) {
  const DaemonEnvironment environment = read({});
  EXPECT_FALSE(environment.ipc_fault_command);
  EXPECT_EQ(environment.local_addresses, mesh::LocalAddressSwitches{});
  EXPECT_EQ(environment.mdns_records.host_record_ttl_s, 120u);
  EXPECT_EQ(environment.mdns_records.ptr_record_ttl_s, 4500u);
  EXPECT_EQ(environment.mdns_stale_age, 180s);
  // The deadline is optional: without the variable there is none, rather than some built-in
  // duration.
  EXPECT_FALSE(environment.offer_deadline);
  EXPECT_EQ(environment.stall_threshold, 30s);
  EXPECT_EQ(environment.server_base_url, "https://api.veltrino.invalid");
}

TEST(DaemonEnvironment, EachVariableLandsInItsFieldAndABadValueLeavesTheDefault) {
  // A row sets one variable and leaves the others unset, then asks its own predicate about the
  // result. The same variable may appear in several rows, once for each text worth trying.
  struct Case {
    std::string variable;
    std::string value;
    std::function<bool(const DaemonEnvironment&)> holds;
  };
  // The timings in milliseconds refuse 0 and texts with a unit, such as "45000ms", and then keep
  // their default. A leading plus sign is not treated alike: "+45000" is read as a 45 s stall
  // threshold and "+1500" as a warm tick, but "+2500" leaves the BLE peer timeout at 30 s. Keep
  // that difference in mind before sharing one number parser between them.
  const Case cases[] = {
      {"VELTRINO_TEST_IPC_THROW_ON", "devices",
       [](const auto& e) { return e.ipc_fault_command == "devices"; }},
      {"VELTRINO_TEST_IPC_THROW_ON", "", [](const auto& e) { return !e.ipc_fault_command; }},
      {"ORB_MESH_TEST_RELAY_ONLY", "1",
       [](const auto& e) {
         // Both address switches live in one struct, so the row also checks that setting one
         // leaves the other off.
         return e.local_addresses.relay_only && !e.local_addresses.exclude_overlay;
       }},
      {"ORB_MESH_TEST_RELAY_ONLY", "0",
       [](const auto& e) { return !e.local_addresses.relay_only; }},
      {"ORB_MESH_TEST_RELAY_ONLY", "", [](const auto& e) { return !e.local_addresses.relay_only; }},
      {"ORB_MESH_TEST_EXCLUDE_OVERLAY", "yes",
       [](const auto& e) {
         // The word "yes" turns this switch on, so its text need not be a number; "0" leaves it
         // off.
         return e.local_addresses.exclude_overlay && !e.local_addresses.relay_only;
       }},
      {"ORB_MESH_TEST_EXCLUDE_OVERLAY", "0",
       [](const auto& e) { return !e.local_addresses.exclude_overlay; }},
      {"VELTRINO_TEST_MDNS_TTL_S", "2",
       [](const auto& e) {
         // One variable sets both lifetimes: "2" gives 2 s for each, in place of 120 s and 4500 s.
         // The two refused texts that follow check one default each, "0" the host record's and
         // "2s" the pointer record's.
         return e.mdns_records.host_record_ttl_s == 2 && e.mdns_records.ptr_record_ttl_s == 2;
       }},
      {"VELTRINO_TEST_MDNS_TTL_S", "0",
       [](const auto& e) { return e.mdns_records.host_record_ttl_s == 120; }},
      {"VELTRINO_TEST_MDNS_TTL_S", "2s",
       [](const auto& e) { return e.mdns_records.ptr_record_ttl_s == 4500; }},
      {"VELTRINO_TEST_MDNS_STALE_MS", "5000", [](const auto& e) { return e.mdns_stale_age == 5s; }},
      {"VELTRINO_TEST_MDNS_STALE_MS", "0", [](const auto& e) { return e.mdns_stale_age == 180s; }},
      {"VELTRINO_TEST_MDNS_STALE_MS", "-5", [](const auto& e) { return e.mdns_stale_age == 180s; }},
      {"VELTRINO_TEST_BLE_PEER_TIMEOUT_MS", "+2500", [](const auto& e) { return e.ble_peer_timeout == 30s; }},
      {"VELTRINO_TEST_BLE_PEER_TIMEOUT_MS", "2500", [](const auto& e) { return e.ble_peer_timeout == 2500ms; }},
      {"VELTRINO_TEST_BLE_PEER_TIMEOUT_MS", "0", [](const auto& e) { return e.ble_peer_timeout == 30s; }},
      {"VELTRINO_TEST_BLE_PEER_TIMEOUT_MS", "soon", [](const auto& e) { return e.ble_peer_timeout == 30s; }},
      {"VELTRINO_TEST_OFFER_DEADLINE_MS", "4000",
       [](const auto& e) { return e.offer_deadline == 4000ms; }},
      {"VELTRINO_TEST_OFFER_DEADLINE_MS", "0", [](const auto& e) { return !e.offer_deadline; }},
      {"VELTRINO_TEST_OFFER_DEADLINE_MS", "soon", [](const auto& e) { return !e.offer_deadline; }},
      {"VELTRINO_TEST_WARM_TICK_MS", "+1500", [](const auto& e) { return e.exchange_warm_tick == 1500ms; }},
      {"VELTRINO_TEST_WARM_TICK_MS", "0", [](const auto& e) { return !e.exchange_warm_tick; }},
      {"VELTRINO_TEST_RETIRE_GRACE_MS", "2000",
       [](const auto& e) { return e.exchange_retire_grace == 2000ms && !e.exchange_warm_tick; }},
      {"VELTRINO_TEST_RETIRE_GRACE_MS", "2s", [](const auto& e) { return !e.exchange_retire_grace; }},
      {"VELTRINO_TEST_NO_QUIC", "1", [](const auto& e) { return e.no_quic; }},
      {"VELTRINO_TEST_NO_QUIC", "", [](const auto& e) { return !e.no_quic; }},
      {"VELTRINO_TEST_STALL_MS", "+45000", [](const auto& e) { return e.stall_threshold == 45s; }},
      {"VELTRINO_TEST_STALL_MS", "0", [](const auto& e) { return e.stall_threshold == 30s; }},
      {"VELTRINO_TEST_STALL_MS", "45000ms", [](const auto& e) { return e.stall_threshold == 30s; }},
      {"VELTRINO_SERVER_URL", "http://127.0.0.1:9",
       [](const auto& e) { return e.server_base_url == "http://127.0.0.1:9"; }},
      {"VELTRINO_DATA_DIR", "/srv/v", [](const auto& e) { return e.paths.data_dir == "/srv/v"; }},
      {"XDG_RUNTIME_DIR", "/run/u",
       [](const auto& e) { return e.paths.xdg_runtime_dir == "/run/u"; }},
      {"VELTRINO_SERVER_URL", "", [](const auto& e) { return e.server_base_url.empty(); }},
  };
  for (const auto& each : cases) {
    // The environment is read anew for each row, so nothing carries over from the row before. The
    // message names the variable and its text, since the predicate alone would not tell which row
    // failed.
    EXPECT_TRUE(each.holds(read({{each.variable, each.value}})))
        << each.variable << "=\"" << each.value << "\"";
  }
}

// The test CA file: its certificates are trusted besides the system's roots; a file that
// cannot be read or holds no certificate is not, with one warning.
TEST(DaemonEnvironment, TheTestCaFileIsTrustedOnlyWhenItHoldsACertificate) {
  // The folder must outlive the loop below, because the cases hold only paths to the files in it.
  test::TempDir folder("vt-test-ca");
  const auto ca_pem = test::make_test_certificate_authority().ca_certificate_pem;
  std::ofstream(folder.path() / "ca.pem") << ca_pem;
  // This file opens with the usual header line but has neither a decodable body nor an end line,
  // so recognising the header alone would not be enough to refuse it.
  std::ofstream(folder.path() / "junk.pem") << "-----BEGIN CERTIFICATE-----\nnot base64\n";
  struct Case {
    const char* name;
    std::optional<std::string> path;
    bool trusted;
    std::size_t warnings;
  };
  // Warnings are expected only when a file was named. No path and an empty path both mean that no
  // test CA was asked for, which passes in silence.
  const Case cases[] = {
      {"unset", std::nullopt, false, 0},
      {"empty", std::string(), false, 0},
      {"a_ca_file", (folder.path() / "ca.pem").native(), true, 0},
      {"a_missing_file", (folder.path() / "none.pem").native(), false, 1},
      {"a_file_without_a_certificate", (folder.path() / "junk.pem").native(), false, 1},
  };
  for (const auto& each : cases) {
    // A capture made inside the loop counts the warnings of its own case alone.
    log::ScopedCapture capture;
    // The view is wrapped explicitly because a plain string_view and nullopt have no common type
    // for the conditional. It points into the case's own string, which outlives the call.
    const auto roots = test_ca_roots_from(each.path ? std::optional<std::string_view>(*each.path)
                                                    : std::nullopt);
    EXPECT_EQ(roots.size(), each.trusted ? 1u : 0u) << each.name;
    if (each.trusted) {
      // The root comes back as the unchanged text of the file, not as a re-encoded certificate.
      EXPECT_EQ(roots.front(), ca_pem) << each.name;
    }
    EXPECT_EQ(capture.find("the test CA file holds no usable certificate; it is not trusted").size(),
              each.warnings)
        << each.name;
  }
}

}  // namespace
}  // namespace orb::daemon
