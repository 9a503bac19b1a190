// The test internet the service benchmarks cross: coturn and the signaling test server
// (https, with a test CA the services trust, handing out coturn's credentials) on the wan,
// devices behind its NAT routers, and services started on them with their folders in
// /dev/shm. Needs root; nothing leaves its namespaces.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "service_under_bench.h"
#include "support/coturn_server.h"
#include "support/daemon_process.h"
#include "support/signaling_test_server.h"
#include "support/temp_dir.h"
#include "support/test_internet.h"

namespace orb::bench {

struct InternetServices {
  std::optional<test::TestInternet> internet;
  std::optional<test::CoturnServer> coturn;
  std::unique_ptr<test::SignalingTestServer> server;
  test::InternetHost turn_host;
  std::unique_ptr<test::TempDir> ca_folder;
  std::string url;  // the signaling server's

  // The internet with coturn and the server on it, STUN and TURN both naming coturn.
  // Empty on success, else what failed.
  std::string build(const std::string& turn_secret) {
    auto created = test::TestInternet::create();
    if (!created) return created.error();
    internet.emplace(std::move(*created));
    auto turn = internet->add_server("turn");
    if (!turn) return turn.error();
    turn_host = *turn;
    auto started = test::CoturnServer::start(test::CoturnOptions{turn_host, turn_secret});
    if (!started) return started.error();
    coturn.emplace(std::move(*started));
    auto signal_host = internet->add_server("signal");
    if (!signal_host) return signal_host.error();
    const std::string turn_at = turn_host.ipv4 + ":" + std::to_string(test::CoturnServer::kPort);
    server = test::SignalingTestServer::start(
        test::SignalingTestServer::Options::on_internet(signal_host->ipv4, turn_at, turn_secret));
    auto port = server->listen_in_namespace(signal_host->netns_path(), 0, signal_host->ipv4);
    if (!port) return port.error();
    url = "https://" + signal_host->ipv4 + ":" + std::to_string(*port);
    ca_folder = std::make_unique<test::TempDir>("vt-bench-ca");
    std::ofstream(ca_file()) << server->authority().ca_certificate_pem;
    return {};
  }

  std::filesystem::path ca_file() const { return ca_folder->path() / "ca.pem"; }

  // A device on a LAN of its own behind a router of `nat`.
  tl::expected<test::InternetHost, std::string> device_on_new_lan(test::Nat nat) {
    auto lan = internet->add_lan(nat);
    if (!lan) return tl::unexpected(lan.error());
    return internet->add_device(*lan);
  }

  // A service on `host` that meets the others through the server; `env` comes on top of
  // the server's address and CA. Its save folder is `save_root`/saved-<its id>.
  tl::expected<ServiceUnderBench, std::string> start_service(const test::InternetHost& host,
                                                              test::EnvChanges env,
                                                              const std::filesystem::path& save_root) {
    test::DaemonOptions options;
    options.program = test::orb_daemon_path();
    options.network_namespace = host.netns_path();
    options.env = {{std::string(test::kServerUrlEnv), url}, {"VELTRINO_TEST_CA_FILE", ca_file().native()}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.folders.data = std::make_shared<test::TempDir>("/dev/shm", "bench-data");
    options.folders.home = std::make_shared<test::TempDir>("/dev/shm", "bench-home");
    auto daemon = test::DaemonProcess::start(std::move(options));
    if (!daemon) return tl::unexpected(daemon.error());
    auto client = daemon->connect(std::chrono::seconds(20));
    if (!client) return tl::unexpected(client.error());
    ServiceUnderBench service{std::move(*daemon), std::move(*client), {}, {}};
    const auto snapshot = service.request({{"cmd", "get_snapshot"}});
    if (!snapshot) return tl::unexpected(std::string("no snapshot"));
    service.id = (*snapshot)["snapshot"]["device_id"];
    service.save_dir = save_root / ("saved-" + service.id);
    std::filesystem::create_directories(service.save_dir);
    service.request({{"cmd", "set_setting"}, {"key", "save_dir"}, {"value", service.save_dir.string()}});
    return service;
  }

  // UDP on the devices only to and from coturn, so every datagram between them crosses
  // the relay; or (false) that rule gone.
  bool udp_only_to_coturn(const std::vector<const test::InternetHost*>& hosts, bool on) {
    for (const auto* host : hosts) {
      const std::string script =
          on ? "add table inet turnonly; "
               "add chain inet turnonly in { type filter hook input priority 0; }; "
               "add rule inet turnonly in iifname \"lan0\" meta l4proto udp ip saddr != " + turn_host.ipv4 + " drop; "
               "add chain inet turnonly out { type filter hook output priority 0; }; "
               "add rule inet turnonly out oifname \"lan0\" meta l4proto udp ip daddr != " + turn_host.ipv4 + " drop"
             : "delete table inet turnonly";
      if (!internet->namespaces().run_expecting_success(host->namespace_name, {"nft", script})) return false;
    }
    return true;
  }
};

// The bench's one rig, built on first use; one that could not be built says why in its
// `error`.
template <class Rig>
Rig& bench_rig() {
  static std::unique_ptr<Rig> rig = [] {
    auto made = std::make_unique<Rig>();
    made->error = made->build();
    return made;
  }();
  return *rig;
}

}  // namespace orb::bench
