// A real orb-daemon on a device of the test LAN taking byte-stream transfers on the port
// it listens on, from the transfer tool on another device: the offer reaches the
// service's clients as "incoming_transfer", and accept, reject and the offer deadline
// answer it over the socket.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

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

class IncomingTransfers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = test::TestLan::create(2);
    ASSERT_TRUE(created) << created.error();
    lan.emplace(std::move(*created));

    auto options = daemon_options();
    options.network_namespace = lan->netns_path(1);
    // Offers nobody answers are declined after 4 s instead of 150 s.
    options.env = {{"VELTRINO_TEST_OFFER_DEADLINE_MS", "4000"}};
    options.folders.data = std::make_shared<test::TempDir>("incoming-data");
    peer_key = tool_identity(options.folders.data->path());
    ASSERT_FALSE(peer_key.empty());
    auto started = DaemonProcess::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    daemon.emplace(std::move(*started));
    auto connected = daemon->connect(20s);
    ASSERT_TRUE(connected) << connected.error() << daemon->diagnostics();
    client.emplace(std::move(*connected));
    ASSERT_TRUE(client->request(R"({"cmd":"get_snapshot"})"));
    port = listening_port();
    ASSERT_NE(port, 0) << daemon->diagnostics();
  }

  // The public key of the identity the daemon will load from `data_dir`.
  static std::string tool_identity(const std::filesystem::path& data_dir) {
    auto ran = test::NetnsChild::run(
        {VELTRINO_TRANSFER_TOOL, {"identity", "--data-dir", data_dir.string()}, {}, {}, {}});
    EXPECT_TRUE(ran) << ran.error();
    if (!ran) return "";
    std::smatch found;
    if (!std::regex_search(ran->stdout_text, found, std::regex("public_key=([0-9a-f]{64})")))
      return "";
    return found[1];
  }

  int listening_port() {
    std::smatch found;
    const std::string output = daemon->stdout_text();
    static const std::regex line("listening for incoming transfers[^\\n]*0\\.0\\.0\\.0:([0-9]+)");
    if (!std::regex_search(output, found, line)) return 0;
    return std::stoi(found[1]);
  }

  // The transfer tool sending one file from device 2.
  test::NetnsChild send(const std::string& name, const std::string& content) {
    const auto source = outbox.path() / name;
    std::ofstream(source, std::ios::binary) << content;
    auto child = test::NetnsChild::spawn(
        {VELTRINO_TRANSFER_TOOL,
         {"send", "--data-dir", sender_data.path().string(), "--to", lan->ipv4_address(1), "--port",
          std::to_string(port), "--peer-key", peer_key, source.string()},
         {},
         {},
         {},
         lan->netns_path(2)});
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
  }

  // The next share event of `type` on the client's connection.
  nlohmann::json wait_share_event(const std::string& type) {
    if (auto payload = share_lan::next_share_event(*client, type, std::chrono::seconds(20)))
      return *payload;
    ADD_FAILURE() << "no " << type << " event" << daemon->diagnostics();
    return {};
  }

  nlohmann::json share(const nlohmann::json& payload) {
    auto reply = client->request(
        nlohmann::json{{"cmd", "module"}, {"module", "share"}, {"payload", payload}}.dump());
    EXPECT_TRUE(reply) << reply.error();
    return reply ? reply->json["data"] : nlohmann::json();
  }

  std::optional<test::TestLan> lan;
  test::TempDir outbox{"incoming-out"};
  test::TempDir sender_data{"incoming-sender"};
  std::string peer_key;
  std::optional<DaemonProcess> daemon;
  std::optional<test::IpcClient> client;
  int port = 0;
};

TEST_F(IncomingTransfers, AnOfferIsAcceptedRejectedOrDeclinedAtItsDeadline) {
  // Accepted: the file arrives in the save folder.
  auto accepted = send("report.pdf", "the report");
  const std::string accepted_id = wait_share_event("incoming_transfer")["transfer_id"];
  const auto started =
      share({{"cmd", "accept"}, {"transfer_id", accepted_id}, {"save_path", nullptr}});
  EXPECT_EQ(started["payload"]["type"], "transfer_started") << started.dump();
  const auto complete = wait_share_event("transfer_complete");
  EXPECT_EQ(complete["transfer_id"], accepted_id);
  auto sent = accepted.wait_for_result(20s);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->status, test::ExitStatus::exited(0)) << sent->stderr_text;
  std::ifstream arrived(complete["path"].get<std::string>(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(arrived), {}), "the report");

  // Rejected: the sender is turned away.
  auto rejected = send("notes.txt", "notes");
  const std::string rejected_id = wait_share_event("incoming_transfer")["transfer_id"];
  EXPECT_EQ(share({{"cmd", "reject"}, {"transfer_id", rejected_id}})["payload"]["type"],
            "transfer_started");
  auto refused = rejected.wait_for_result(20s);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, test::ExitStatus::exited(1));

  // Unanswered: declined at the deadline, and a late accept is told so.
  auto unanswered = send("late.txt", "late");
  const std::string late_id = wait_share_event("incoming_transfer")["transfer_id"];
  auto declined = unanswered.wait_for_result(20s);
  ASSERT_TRUE(declined) << declined.error();
  EXPECT_EQ(declined->status, test::ExitStatus::exited(1));
  const auto late = share({{"cmd", "accept"}, {"transfer_id", late_id}, {"save_path", nullptr}});
  EXPECT_EQ(late["message"],
            "transfer " + late_id + " was already declined (the offer expired or was rejected)");
}

}  // namespace
}  // namespace orb::daemon
