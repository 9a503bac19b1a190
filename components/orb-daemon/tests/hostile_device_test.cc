// A real orb-daemon on device 1 of a three-device test LAN while device 3, with no account
// and no pairing, floods its transfer port: hundreds of TCP and QUIC connections that each
// prove a fresh key and offer a file, and thousands of QUIC Initials that never go on. The
// service keeps its descriptors bounded, its local socket keeps answering, and an honest
// transfer from device 2 arrives whole in the middle of it.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "daemon_options.h"
#include "share_lan_fixture.h"
#include "support/daemon_process.h"
#include "support/netns_child.h"
#include "support/temp_dir.h"
#include "support/test_lan.h"

namespace orb::daemon {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;

constexpr std::size_t kService = 1;
constexpr std::size_t kHonest = 2;
constexpr std::size_t kHostile = 3;

std::size_t open_descriptors(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(listing);
  return count;
}

std::string field_of(const std::string& text, const std::string& name) {
  std::smatch found;
  if (!std::regex_search(text, found, std::regex(name + "=([0-9]+)"))) return "";
  return found[1];
}

class HostileDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = test::TestLan::create(3);
    ASSERT_TRUE(created) << created.error();
    lan.emplace(std::move(*created));
    auto options = daemon_options();
    options.network_namespace = lan->netns_path(kService);
    options.env = {
        {"VELTRINO_LOG", "info,app_share::types=debug,orb_mesh::connection::quic=debug"}};
    options.folders.data = std::make_shared<test::TempDir>("hostile-data");
    service_key = tool_identity(options.folders.data->path());
    ASSERT_FALSE(service_key.empty());
    auto started = DaemonProcess::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    daemon.emplace(std::move(*started));
    auto connected = daemon->connect(20s);
    ASSERT_TRUE(connected) << connected.error() << daemon->diagnostics();
    client.emplace(std::move(*connected));
    ASSERT_TRUE(client->request(R"({"cmd":"get_snapshot"})"));
    std::smatch found;
    const std::string output = daemon->stdout_text();
    static const std::regex line("listening for incoming transfers[^\\n]*0\\.0\\.0\\.0:([0-9]+)");
    ASSERT_TRUE(std::regex_search(output, found, line)) << daemon->diagnostics();
    port = found[1];
  }

  static std::string tool_identity(const std::filesystem::path& data_dir) {
    auto ran = test::NetnsChild::run(
        {VELTRINO_TRANSFER_TOOL, {"identity", "--data-dir", data_dir.string()}, {}, {}, {}});
    if (!ran) return "";
    std::smatch found;
    if (!std::regex_search(ran->stdout_text, found, std::regex("public_key=([0-9a-f]{64})")))
      return "";
    return found[1];
  }

  test::NetnsChild hostile(std::vector<std::string> args) {
    auto child = test::NetnsChild::spawn(
        {VELTRINO_HOSTILE_PEER, std::move(args), {}, {}, {}, lan->netns_path(kHostile)});
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
  }

  nlohmann::json next_share_event(const std::string& type) {
    if (auto payload = share_lan::next_share_event(*client, type, std::chrono::seconds(30)))
      return *payload;
    ADD_FAILURE() << "no " << type << " event" << daemon->diagnostics();
    return {};
  }

  std::optional<test::TestLan> lan;
  test::TempDir outbox{"hostile-out"};
  test::TempDir honest_data{"hostile-honest"};
  std::string service_key;
  std::string port;
  std::optional<DaemonProcess> daemon;
  std::optional<test::IpcClient> client;
};

TEST_F(HostileDevice, NeitherExhaustsTheServiceNorLocksItsUserOut) {
  const std::size_t before = open_descriptors(daemon->pid());
  const std::string to = lan->ipv4_address(kService);
  auto flood = hostile({"connection-flood", "--to", to, "--port", port, "--peer-key", service_key,
                        "--count", "400", "--hold-ms", "15000"});
  auto initials = hostile({"quic-initials", "--to", to, "--port", port, "--count", "3000"});
  auto quic_flood = hostile({"quic-flood", "--to", to, "--port", port, "--peer-key", service_key,
                             "--count", "200", "--hold-ms", "15000"});

  // While both run, the local socket answers what `veltrino-cli status` asks and the descriptors
  // stay bounded.
  std::size_t most = before;
  std::chrono::milliseconds slowest{0};
  for (int sample = 0; sample < 16; ++sample) {
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->request(R"({"cmd":"get_snapshot"})")) << daemon->diagnostics();
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - asked));
    most = std::max(most, open_descriptors(daemon->pid()));
    std::this_thread::sleep_for(250ms);
  }
  // Connections waiting for the user: 64 at most; connections not yet proven: 64 at most.
  EXPECT_LE(most, before + 64 + 64 + 16) << "descriptors before the flood: " << before;
  RecordProperty("most_descriptors", static_cast<int>(most));
  RecordProperty("descriptors_before", static_cast<int>(before));
  RecordProperty("slowest_status_ms", static_cast<int>(slowest.count()));

  // An honest device is still served.
  const auto source = outbox.path() / "report.pdf";
  std::ofstream(source, std::ios::binary) << std::string(300000, 'r');
  auto honest =
      test::NetnsChild::spawn({VELTRINO_TRANSFER_TOOL,
                               {"send", "--data-dir", honest_data.path().string(), "--to", to,
                                "--port", port, "--peer-key", service_key, source.string()},
                               {},
                               {},
                               {},
                               lan->netns_path(kHonest)});
  ASSERT_TRUE(honest) << honest.error();
  std::string offered;
  for (int tries = 0; tries < 200 && offered.empty(); ++tries) {
    const auto event = next_share_event("incoming_transfer");
    if (event.is_null()) break;
    if (event["offer"]["file_name"] == "report.pdf") offered = event["transfer_id"];
  }
  ASSERT_FALSE(offered.empty()) << daemon->diagnostics();
  auto started = client->request(nlohmann::json{
      {"cmd", "module"},
      {"module", "share"},
      {"payload", {{"cmd", "accept"}, {"transfer_id", offered}, {"save_path", nullptr}}}}
                                     .dump());
  ASSERT_TRUE(started);
  nlohmann::json complete;
  for (int tries = 0; tries < 50; ++tries) {
    complete = next_share_event("transfer_complete");
    if (complete.is_null() || complete["transfer_id"] == offered) break;
  }
  ASSERT_EQ(complete["transfer_id"], offered);
  std::ifstream arrived(complete["path"].get<std::string>(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(arrived), {}), std::string(300000, 'r'));

  auto flooded = flood.wait_for_result(60s);
  ASSERT_TRUE(flooded) << flooded.error();
  auto sent_initials = initials.wait_for_result(60s);
  ASSERT_TRUE(sent_initials) << sent_initials.error();
  RecordProperty("flood", flooded->stdout_text);
  RecordProperty("initials", sent_initials->stdout_text);
  auto quic_flooded = quic_flood.wait_for_result(60s);
  ASSERT_TRUE(quic_flooded) << quic_flooded.error();
  RecordProperty("quic_flood", quic_flooded->stdout_text + quic_flooded->stderr_text);
  // One address holds at most 16 offers waiting for the user, over both engines.
  const std::string kept = field_of(quic_flooded->stdout_text, "kept");
  ASSERT_FALSE(kept.empty()) << quic_flooded->stdout_text << quic_flooded->stderr_text;
  EXPECT_LE(std::stoi(kept), 16) << quic_flooded->stdout_text;
  // Past the bounds the service closed connections at once rather than keep them.
  const std::string closed = field_of(flooded->stdout_text, "closed_by_service");
  ASSERT_FALSE(closed.empty()) << flooded->stdout_text << flooded->stderr_text;
  EXPECT_GE(std::stoi(closed), 400 - 64 - 64) << flooded->stdout_text;
  const std::string log = daemon->stdout_text();
  EXPECT_NE(log.find("refusing an incoming connection: too many waiting for acceptance"),
            std::string::npos);
  EXPECT_NE(log.find("answering a QUIC Initial with a Retry"), std::string::npos);
  auto finished = honest->wait_for_result(30s);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->status, test::ExitStatus::exited(0)) << finished->stderr_text;
}

}  // namespace
}  // namespace orb::daemon
