// Two real services on the test internet, each on a device behind a NAT router of its
// own (one port-preserving, one symmetric), and the signaling server on a server of the
// wan, reached over https with a leaf of a test CA. With the CA named by
// VELTRINO_TEST_CA_FILE both come online and list each other as remote; without it the
// certificate check fails and both report the server unreachable.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "daemon_options.h"
#include "lan_device.h"
#include "support/daemon_process.h"
#include "support/signaling_test_server.h"
#include "support/temp_dir.h"
#include "support/test_internet.h"

namespace orb::daemon {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;

// Generous: the sanitizer build on a loaded machine is many times slower.
constexpr auto kWait = 60s;

struct InternetCase {
  const char* name;
  bool trust_the_test_ca;
  std::string connectivity;
};

class SignalingInternet : public ::testing::TestWithParam<InternetCase> {
 protected:
  LanDevice start(const test::InternetHost& host, const std::string& url,
                  const std::optional<std::filesystem::path>& ca_file) {
    auto options = daemon_options();
    options.network_namespace = host.netns_path();
    options.env = {{std::string(test::kServerUrlEnv), url}, {"VELTRINO_LOG", "debug"}};
    if (ca_file) options.env.push_back({"VELTRINO_TEST_CA_FILE", ca_file->native()});
    auto daemon = DaemonProcess::start(std::move(options));
    if (!daemon) throw std::runtime_error(daemon.error());
    auto client = daemon->connect(20s);
    if (!client) throw std::runtime_error(client.error() + daemon->diagnostics());
    LanDevice device{std::move(*daemon), std::move(*client), {}, {}, {}};
    device.id = device.request(R"({"cmd":"get_snapshot"})")["snapshot"]["device_id"];
    return device;
  }

  static std::string connectivity(LanDevice& device) {
    return device.request(R"({"cmd":"get_snapshot"})")["snapshot"].value("connectivity", "");
  }

  static bool reaches(LanDevice& device, const std::string& status) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (connectivity(device) == status) return true;
      device.poll(200ms);
    }
    return false;
  }

  static bool is_remote_linux(const nlohmann::json& device) {
    return device.value("source", "") == "remote" && device.value("platform", "") == "linux";
  }
};

TEST_P(SignalingInternet, ServicesBehindNatsMeetOverHttpsOnlyWithTheTestCa) {
  auto internet = test::TestInternet::create();
  ASSERT_TRUE(internet) << internet.error();
  auto server_host = internet->add_server("signal");
  ASSERT_TRUE(server_host) << server_host.error();
  test::SignalingTestServer::Options server_options;
  server_options.tls = true;
  server_options.certificate_names = {server_host->ipv4};
  auto server = test::SignalingTestServer::start(server_options);
  auto port = server->listen_in_namespace(server_host->netns_path(), 0, server_host->ipv4);
  ASSERT_TRUE(port) << port.error();
  const std::string url = "https://" + server_host->ipv4 + ":" + std::to_string(*port);

  test::TempDir folder("vt-test-ca");
  std::optional<std::filesystem::path> ca_file;
  if (GetParam().trust_the_test_ca) {
    ca_file = folder.path() / "ca.pem";
    std::ofstream(*ca_file) << server->authority().ca_certificate_pem;
  }
  std::vector<test::InternetHost> hosts;
  for (const auto nat : {test::Nat::PortPreserving, test::Nat::Symmetric}) {
    auto lan = internet->add_lan(nat);
    ASSERT_TRUE(lan) << lan.error();
    auto host = internet->add_device(*lan);
    ASSERT_TRUE(host) << host.error();
    hosts.push_back(*host);
  }
  LanDevice first = start(hosts[0], url, ca_file);
  LanDevice second = start(hosts[1], url, ca_file);

  EXPECT_TRUE(reaches(first, GetParam().connectivity)) << first.daemon.diagnostics();
  EXPECT_TRUE(reaches(second, GetParam().connectivity)) << second.daemon.diagnostics();
  if (GetParam().trust_the_test_ca) {
    EXPECT_TRUE(first.lists(second.id, is_remote_linux, kWait)) << first.daemon.diagnostics();
    EXPECT_TRUE(second.lists(first.id, is_remote_linux, kWait)) << second.daemon.diagnostics();
  } else {
    EXPECT_TRUE(server->connections().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignalingInternet,
    ::testing::Values(InternetCase{"with_the_test_ca", true, "online"},
                      InternetCase{"without_the_test_ca", false, "server_unreachable"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orb::daemon
