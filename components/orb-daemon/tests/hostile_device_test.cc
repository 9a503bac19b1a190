// A real orb-daemon on device 1 of a three-device test LAN while device 3, with no account
// and no pairing, attacks its transfer port: hundreds of TCP and QUIC connections that each
// prove a fresh key and offer a file, thousands of QUIC Initials that never go on, offers
// that name more files than any offer may, control streams that overstate their frames or
// never come, floods of texts, and all of it under a descriptor limit lowered for the
// service. The service refuses what is past its bounds, keeps its descriptors and memory
// bounded, its local socket keeps answering, and an honest device from device 2 is served
// whole in the middle of it.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "daemon_options.h"
#include "share_lan_fixture.h"
#include "support/daemon_process.h"
#include "support/netns_child.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/test_lan.h"
#include "support/transfer_tool/transfer_tool_lan.h"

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
  void SetUp() override { start_service(std::nullopt); }

  // The service on device 1; with a limit, under a soft and hard RLIMIT_NOFILE of that many
  // descriptors, which it cannot raise.
  void start_service(std::optional<std::uint64_t> descriptor_limit) {
    auto created = test::TestLan::create(3);
    ASSERT_TRUE(created) << created.error();
    lan.emplace(std::move(*created));
    auto options = daemon_options();
    if (descriptor_limit) {
      const auto limit = std::to_string(*descriptor_limit);
      options.args.insert(options.args.begin(),
                          {"--nofile=" + limit + ":" + limit, "--", options.program.string()});
      options.program = "/usr/bin/prlimit";
    }
    options.network_namespace = lan->netns_path(kService);
    options.env = {{"VELTRINO_LOG",
                    "info,app_share::types=debug,orb_mesh::connection::quic=debug,"
                    "app_share::routing=debug,app_share::core::quic_adapter=debug"}};
    options.folders.data = std::make_shared<test::TempDir>("hostile-data");
    service_key = transfer_tool::testing::tool_public_key(options.folders.data->path());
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

  test::NetnsChild hostile(std::vector<std::string> args) {
    auto child = test::NetnsChild::spawn(
        {VELTRINO_HOSTILE_PEER, std::move(args), {}, {}, {}, lan->netns_path(kHostile)});
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
  }

  // An attack from the hostile device, run to its end: what it printed.
  std::string attack(std::vector<std::string> args) {
    auto child = hostile(std::move(args));
    auto ran = child.wait_for_result(120s);
    EXPECT_TRUE(ran) << ran.error();
    if (!ran) return {};
    EXPECT_EQ(ran->status, test::ExitStatus::exited(0)) << ran->stderr_text;
    return ran->stdout_text + ran->stderr_text;
  }

  // The target and key every connection attack names, then the attack's own options.
  std::vector<std::string> aimed(std::string command, std::vector<std::string> options) {
    std::vector<std::string> args = {std::move(command), "--to",       lan->ipv4_address(kService),
                                     "--port",           port,         "--peer-key",
                                     service_key};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }

  // `veltrino-cli --timeout 1 status` beside the service, on a connection of its own: it
  // fails unless answered within the second.
  bool status_answers() {
    test::EnvChanges env = {{"VELTRINO_DATA_DIR", daemon->data_dir().string()},
                            {"XDG_RUNTIME_DIR", daemon->runtime_dir().string()}};
    auto run = test::NetnsChild::run(
        {VELTRINO_CLI_PATH, {"--timeout", "1", "status"}, env, std::nullopt, daemon->pid()}, 20s);
    return run && run->status == test::ExitStatus::exited(0);
  }

  nlohmann::json next_share_event(const std::string& type) {
    if (auto payload = share_lan::next_share_event(*client, type, std::chrono::seconds(30)))
      return *payload;
    ADD_FAILURE() << "no " << type << " event" << daemon->diagnostics();
    return {};
  }

  // The transfer id of the next offer of `file_name` the service shows its user.
  std::string offered(const std::string& file_name) {
    for (int tries = 0; tries < 200; ++tries) {
      const auto event = next_share_event("incoming_transfer");
      if (event.is_null()) break;
      if (event["offer"]["file_name"] == file_name) return event["transfer_id"];
    }
    ADD_FAILURE() << "no offer of " << file_name << daemon->diagnostics();
    return "";
  }

  void decide(const std::string& transfer_id, const std::string& decision) {
    nlohmann::json payload = {{"cmd", decision}, {"transfer_id", transfer_id}};
    if (decision == "accept") payload["save_path"] = nullptr;
    ASSERT_TRUE(client->request(
        nlohmann::json{{"cmd", "module"}, {"module", "share"}, {"payload", payload}}.dump()));
  }

  // A transfer tool sending `source` from the honest device 2.
  test::NetnsChild honest_send(const std::filesystem::path& source) {
    auto honest = test::NetnsChild::spawn(
        {VELTRINO_TRANSFER_TOOL,
         {"send", "--data-dir", honest_data.path().string(), "--to", lan->ipv4_address(kService),
          "--port", port, "--peer-key", service_key, source.string()},
         {},
         {},
         {},
         lan->netns_path(kHonest)});
    EXPECT_TRUE(honest) << honest.error();
    return std::move(*honest);
  }

  // An honest file from device 2, offered, accepted by the user and arrived whole.
  void honest_file_arrives(const std::string& name, std::size_t size) {
    const auto source = outbox.path() / name;
    const std::string content(size, 'r');
    std::ofstream(source, std::ios::binary) << content;
    auto honest = honest_send(source);
    const std::string id = offered(name);
    ASSERT_FALSE(id.empty());
    decide(id, "accept");
    nlohmann::json complete;
    for (int tries = 0; tries < 50; ++tries) {
      complete = next_share_event("transfer_complete");
      if (complete.is_null() || complete["transfer_id"] == id) break;
    }
    ASSERT_EQ(complete["transfer_id"], id);
    std::ifstream arrived(complete["path"].get<std::string>(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(arrived), {}), content);
    auto finished = honest.wait_for_result(30s);
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->status, test::ExitStatus::exited(0)) << finished->stderr_text;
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
  honest_file_arrives("report.pdf", 300000);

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
}

// The service's peak resident size through attacks that would each have it allocate what a
// header declares: a few times what it needs at rest (some 30 MiB), where sixteen 16 MiB
// buffers alone would be 256 MiB.
[[maybe_unused]] constexpr std::uint64_t kPeakRssBound = 96ull << 20;

TEST_F(HostileDevice, RefusesOffersOfMoreFilesThanAnyOfferMayName) {
  // Each offer comes from a fresh key on a connection of its own and is held for 20 s:
  // a refused one is closed at once, an offer within the bound waits for the user.
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string shown_as;  // the offer's name to the user when it is within the bound
  };
  const std::string refused = "";
  const Case cases[] = {
      {"QUIC, one file past the bound", {"--transport", "quic", "--files", "10001"}, refused},
      {"QUIC, a count the bytes do not hold",
       {"--transport", "quic", "--files", "1", "--declared", "4000000000"},
       refused},
      {"TCP, one file past the bound", {"--transport", "tcp", "--files", "10001"}, refused},
      {"TCP, a count the bytes do not hold",
       {"--transport", "tcp", "--files", "1", "--declared", "18446744073709551615"},
       refused},
      {"QUIC, the bound itself, 100 folders deep",
       {"--transport", "quic", "--files", "10000", "--depth", "100"},
       "f000000.bin"},
      {"TCP, the bound itself, 100 folders deep",
       {"--transport", "tcp", "--files", "10000", "--depth", "100"},
       "d0"},  // the folder every file of the batch lies in
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.what);
    auto options = one.options;
    options.insert(options.end(), {"--hold-ms", "20000"});
    auto offer = hostile(aimed("manifest-offer", options));
    if (!one.shown_as.empty()) {
      const std::string id = offered(one.shown_as);
      ASSERT_FALSE(id.empty());
      decide(id, "reject");
    }
    auto ended = offer.wait_for_result(60s);
    ASSERT_TRUE(ended) << ended.error();
    ASSERT_EQ(ended->status, test::ExitStatus::exited(0)) << ended->stderr_text;
    EXPECT_NE(ended->stdout_text.find("proven=1"), std::string::npos) << ended->stdout_text;
    if (one.shown_as.empty()) {
      EXPECT_NE(ended->stdout_text.find("closed_by_service=1"), std::string::npos)
          << ended->stdout_text;
    }
    EXPECT_TRUE(status_answers());
  }
  const std::string log = daemon->stdout_text();
  for (const char* line :
       {"a manifest of 10001 files exceeds the 10000-file limit",
        "a manifest of 4000000000 files exceeds the 10000-file limit",
        "a manifest of 18446744073709551615 files exceeds the 10000-file limit"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // What a peer sends is refused with a warning, never logged as a fault of the service.
  EXPECT_NE(log.find("refusing an invalid incoming offer"), std::string::npos);
  EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;

  honest_file_arrives("after-the-manifests.pdf", 300000);
}

TEST_F(HostileDevice, ClosesQuicConnectionsThatMisuseTheirControlStream) {
  // Four proven connections a row (within one address's share of handshakes), held for 25 s,
  // less than the 30 s a quiet connection lives.
  struct Case {
    const char* what;
    std::vector<std::string> options;
    bool closed_at_once;  // else held by the service until the manifest's own deadline
    std::string logged;
  };
  const Case cases[] = {
      {"a manifest header one byte past 16 MiB",
       {"--header-kind", "0", "--header-length", "16777217"},
       true,
       "control frame of 16777217 bytes exceeds the 16777216-byte limit"},
      {"an accept header one byte past 512",
       {"--header-kind", "2", "--header-length", "513"},
       true,
       "control frame of 513 bytes exceeds the 512-byte limit"},
      {"no control stream at all", {}, true, "the peer opened no control stream within 10s"},
      {"a manifest header of 16 MiB whose payload never comes",
       {"--header-kind", "0", "--header-length", "16777216"},
       false,
       ""},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.what);
    auto options = one.options;
    options.insert(options.end(), {"--count", "4", "--hold-ms", "25000"});
    const auto said = attack(aimed("quic-control", options));
    EXPECT_NE(said.find("proven=4"), std::string::npos) << said;
    EXPECT_NE(said.find(one.closed_at_once ? "closed_by_service=4" : "closed_by_service=0"),
              std::string::npos)
        << said;
    if (!one.logged.empty()) {
      EXPECT_NE(daemon->stdout_text().find(one.logged), std::string::npos) << one.logged;
    }
    EXPECT_TRUE(status_answers());
  }
  const auto peak = peak_rss(daemon->pid());
  RecordProperty("peak_rss_mib", static_cast<int>(peak >> 20));
#ifndef VELTRINO_ADDRESS_SANITIZER
  // Under AddressSanitizer the runtime's shadow and quarantine outweigh the service's own
  // memory, so the bound holds only for the optimised build.
  EXPECT_LT(peak, kPeakRssBound) << "peak " << (peak >> 20) << " MiB";
#endif
  honest_file_arrives("after-the-streams.pdf", 300000);
}

TEST_F(HostileDevice, CutsAFloodOfTextsOffAtItsAllowanceWhileAnHonestTextArrives) {
  constexpr int kTexts = 60;
  const auto started = std::chrono::steady_clock::now();
  const auto said = attack(aimed("text-flood", {"--count", std::to_string(kTexts)}));
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string accepted = field_of(said, "accepted");
  const std::string rejected = field_of(said, "rejected");
  ASSERT_FALSE(accepted.empty() || rejected.empty()) << said;
  // Every text from the address spends its allowance of 20, which regains one every 3 s:
  // fresh keys buy nothing.
  const auto allowance = 20 + std::chrono::duration_cast<std::chrono::seconds>(took).count() / 3 + 1;
  EXPECT_LE(std::stoi(accepted), allowance) << said;
  EXPECT_EQ(std::stoi(accepted) + std::stoi(rejected), kTexts) << said;
  EXPECT_NE(daemon->stdout_text().find("rejecting a text: this sender has sent too many"),
            std::string::npos);
  EXPECT_TRUE(status_answers());

  // A text from the honest device, at its own address, is taken.
  const auto source = outbox.path() / ".veltrino-clipboard";
  std::ofstream(source, std::ios::binary) << "the honest device's text";
  auto honest = honest_send(source);
  nlohmann::json text;
  for (int tries = 0; tries < 100; ++tries) {
    text = next_share_event("incoming_text");
    if (text.is_null() || text["text"] == "the honest device's text") break;
  }
  EXPECT_EQ(text["text"], "the honest device's text") << daemon->diagnostics();
  auto finished = honest.wait_for_result(30s);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->status, test::ExitStatus::exited(0)) << finished->stderr_text;
}

// The service under a descriptor limit it cannot raise, low enough that peers reach the
// reserve kept for its own needs: 128 descriptors, 64 of them kept back.
constexpr std::uint64_t kLoweredDescriptorLimit = 128;

// The user accepts one file from the hostile device, whose connection drops in the
// middle of it; the same key offers that transfer again with two files more. The re-offer is not taken up
// under the acceptance: the user is asked about it as a fresh offer, and a rejection
// ends it with nothing written.
TEST_F(HostileDevice, AReofferWithExtraFilesIsAskedAboutAsAFreshOffer) {
  auto attacker = hostile(aimed("reoffer-extra-files", {"--extra", "2", "--hold-ms", "30000"}));
  const std::string first = offered("accepted.bin");
  ASSERT_FALSE(first.empty());
  decide(first, "accept");
  const auto again = next_share_event("incoming_transfer");
  ASSERT_FALSE(again.is_null());
  EXPECT_EQ(again["offer"]["file_name"], "3 files") << again.dump();
  decide(again["transfer_id"], "reject");
  auto ended = attacker.wait_for_result(60s);
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_EQ(ended->status, test::ExitStatus::exited(0)) << ended->stderr_text;
  EXPECT_NE(ended->stdout_text.find("first=accepted confirmed=1 second=rejected"), std::string::npos)
      << ended->stdout_text << daemon->diagnostics();
  EXPECT_NE(daemon->stdout_text().find(
                "re-offer names other files than the transfer accepted; asking the user"),
            std::string::npos)
      << daemon->diagnostics();
  EXPECT_TRUE(status_answers());
}

class HostileDeviceUnderALowDescriptorLimit : public HostileDevice {
 protected:
  void SetUp() override { start_service(kLoweredDescriptorLimit); }
};

TEST_F(HostileDeviceUnderALowDescriptorLimit, KeepsItsReserveForItsOwnClients) {
  // Stream connections that stall in the handshake (each held up to the handshake's
  // deadline, 64 at most) and proven ones that offer a file (16 from one address wait for
  // the user): more than the descriptors the limit leaves peers.
  auto stalled = hostile({"frame-headers", "--to", lan->ipv4_address(kService), "--port", port,
                          "--connections", "100", "--type", "9", "--length", "100",
                          "--hold-ms", "15000"});
  auto flood = hostile(aimed("connection-flood", {"--count", "100", "--hold-ms", "15000"}));
  std::size_t most = 0;
  std::size_t answered = 0;
  while (stalled.running() || flood.running()) {
    EXPECT_TRUE(status_answers()) << "status went unanswered for a second under the flood";
    ++answered;
    most = std::max(most, open_descriptors(daemon->pid()));
  }
  EXPECT_GT(answered, 0u);
  RecordProperty("most_descriptors", static_cast<int>(most));
  // Peers' sockets stay below the reserve; what lies above is the service's own.
  EXPECT_LE(most, kLoweredDescriptorLimit - 64 + 16);
  auto held = stalled.wait_for_result(60s);
  ASSERT_TRUE(held) << held.error();
  auto flooded = flood.wait_for_result(60s);
  ASSERT_TRUE(flooded) << flooded.error();
  const std::string log = daemon->stdout_text();
  EXPECT_NE(
      log.find("refusing an incoming connection: the descriptors kept for the service are reached"),
      std::string::npos)
      << held->stdout_text << flooded->stdout_text;
  // The line names the reserve the lowered limit leaves, not the one of a large table.
  EXPECT_NE(log.find("reserved=64"), std::string::npos);
  honest_file_arrives("after-the-descriptors.pdf", 300000);
}

}  // namespace
}  // namespace orb::daemon
