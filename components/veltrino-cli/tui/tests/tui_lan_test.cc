// The interactive mode on the test LAN: two real services, each on a device of its own,
// the UI on a pty in the first one's namespace. A file the user sends from the UI
// reaches the other device whole; an offer from the other device is accepted from the
// UI's pop-up and its file lands whole; a finished transfer is not held to be running.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "lan_device.h"
#include "orb/proto/blake3.h"
#include "support/daemon_process.h"
#include "support/pty_child.h"
#include "support/test_lan.h"
#include "tui_screen.h"

namespace orb::tui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using daemon::LanDevice;
using testing_support::TuiScreen;

// These numbers pick a device's namespace in netns_path and are also the keys of devices_.
// TestLan::create(2) makes the namespaces, so both values must stay within the count passed there.
constexpr std::size_t kUi = 1;
constexpr std::size_t kPeer = 2;

// A missing file gives a text that names its path instead of a hash, so comparing an absent
// arrival with its source fails with a readable message. Two missing files at different paths do
// not compare equal either.
std::string hash_of(const fs::path& path) {
  if (!fs::exists(path)) return "missing " + path.string();
  return proto::blake3_hex(proto::blake3_hash(test::read_text_file(path)));
}

// The fixed seed makes each run write the same bytes for a given size. The stream is a temporary
// that closes at the end of its statement, so the file is complete on disk before a caller hands
// its path to a service.
void write_random(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The share payload of an event of `type`, when the event is one.
std::optional<nlohmann::json> share_event(const nlohmann::json& event, std::string_view type) {
  // The object check comes first because json's value() throws on anything that is not an object.
  // The same order is kept for the payload below.
  if (!event.is_object() || event.value("type", "") != "module" || event.value("module", "") != "share")
    return std::nullopt;
  const auto& payload = event["payload"];
  if (!payload.is_object() || payload.value("type", "") != type) return std::nullopt;
  return payload;
}

// Brings up one service per namespace and returns from SetUp only when each lists the other, so a
// test can send at once in either direction. Tests drive the services through LanDevice's own
// client with share() and wait_share(), while the UI from start_ui() talks to the first service
// beside that client.
class InteractiveOnTheLan : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = test::TestLan::create(2);
    ASSERT_TRUE(created) << created.error();
    lan_.emplace(std::move(*created));
    for (const std::size_t number : {kUi, kPeer}) {
      test::DaemonOptions options;
      options.program = test::orb_daemon_path();
      options.network_namespace = lan_->netns_path(number);
      auto daemon = test::DaemonProcess::start(std::move(options));
      ASSERT_TRUE(daemon) << daemon.error();
      auto client = daemon->connect(20s);
      ASSERT_TRUE(client) << client.error() << daemon->diagnostics();
      // A std::map keeps references to its elements valid when others are added, so this
      // reference, and those tests take through device(), survive the second device's arrival.
      auto& device = devices_.emplace(number, LanDevice{std::move(*daemon), std::move(*client), {}, {}, {}})
                         .first->second;
      // The id comes from the service itself. It is what the other side must list and what a send
      // names as its device_id.
      device.id = device.request(R"({"cmd":"get_snapshot"})")["snapshot"]["device_id"];
      fs::create_directories(saved(number));
      // With save_dir set to a known folder, an accept without a path lands where the tests look
      // for it, at saved(number) plus the file name.
      const auto set = device.request(
          nlohmann::json{{"cmd", "set_setting"}, {"key", "save_dir"}, {"value", saved(number).string()}}.dump());
      ASSERT_NE(set.value("type", ""), "error") << set.dump();
    }
    // The list, not device_found: a service may find the other before its client
    // connected, and that event is never seen.
    for (auto [seeing, seen] : {std::pair{kUi, kPeer}, std::pair{kPeer, kUi}}) {
      // Each direction is waited for on its own, since one service seeing the other does not mean
      // it has been seen in return.
      ASSERT_TRUE(device(seeing).lists(device(seen).id, nullptr, 60s))
          << device(seeing).daemon.stdout_text();
    }
  }

  LanDevice& device(std::size_t number) { return devices_.at(number); }
  fs::path saved(std::size_t number) { return device(number).daemon.folders().home->path() / "saved"; }

  // Returns nothing if the program could not be spawned, so callers assert on the result before
  // using it. The checks are EXPECT because gtest's ASSERT macros return void and do not compile
  // in a function with a result.
  std::optional<TuiScreen> start_ui() {
    test::PtyOptions options;
    options.program = VELTRINO_CLI_PATH;
    options.args = {"i"};
    options.env = testing_support::tui_env(device(kUi).daemon);
    options.network_namespace = lan_->netns_path(kUi);
    auto child = test::PtyChild::spawn(options);
    EXPECT_TRUE(child) << child.error();
    if (!child) return std::nullopt;
    TuiScreen screen(std::move(*child), 100, 30);
    // The peer is listed (and, as the only row, selected).
    EXPECT_TRUE(screen.wait_for_text("┌ Devices (1) ", 30s)) << screen.dump();
    return screen;
  }

  // Wraps a share command in the module envelope and unwraps the reply. {"cmd":"accept"} travels
  // as {"cmd":"module","module":"share","payload":{"cmd":"accept"}}. A reply that is not a module
  // reply comes back whole, so a caller's check for type "error" works at either level.
  nlohmann::json share(LanDevice& on, const nlohmann::json& payload) {
    const auto data = on.request(nlohmann::json{{"cmd", "module"}, {"module", "share"}, {"payload", payload}}.dump());
    return data.value("type", "") == "module" ? data["payload"] : data;
  }

  // Waits for a share event of `type` on the device; its payload, or null.
  nlohmann::json wait_share(LanDevice& on, std::string_view type, std::chrono::milliseconds limit = 90s) {
    std::optional<nlohmann::json> found;
    on.wait_for(
        [&](const auto& e) {
          // The predicate stores the payload as it tests the event, so the match is still at hand
          // after wait_for returns. When time runs out it holds nothing and the check below
          // reports it.
          found = share_event(e, type);
          return found.has_value();
        },
        limit);
    EXPECT_TRUE(found) << type << " did not come; events: " << nlohmann::json(on.events).dump().substr(0, 4000);
    return found.value_or(nlohmann::json());
  }

  // Declared first: the services keep their namespaces alive and must go before them.
  std::optional<test::TestLan> lan_;
  std::map<std::size_t, LanDevice> devices_;
};

TEST_F(InteractiveOnTheLan, AFileSentFromTheUiArrivesWithItsHash) {
  const fs::path source = device(kUi).daemon.folders().home->path() / "outbox" / "report.bin";
  // 300 * 1024 + 7 is 307207 bytes, which is not a whole number of KiB, so the file ends in a
  // partial block.
  write_random(source, 300 * 1024 + 7);
  auto screen = start_ui();
  ASSERT_TRUE(screen);
  // The peer is the only row and is selected, so the send prompt is for it without any moving
  // first.
  screen->type("s");
  ASSERT_TRUE(screen->wait_for_text("File path:")) << screen->dump();
  ASSERT_TRUE(screen->child().paste(source.string()).has_value());
  // The pasted path must be on screen before Enter is typed, or Enter could submit an unfinished
  // field.
  ASSERT_TRUE(screen->wait_for_text("report.bin")) << screen->dump();
  screen->type("\r");

  const auto offer = wait_share(device(kPeer), "incoming_transfer");
  ASSERT_TRUE(offer.is_object());
  EXPECT_EQ(offer["offer"]["file_name"], "report.bin");
  EXPECT_EQ(offer["offer"]["sender_device_id"], device(kUi).id);
  // A null save_path leaves the choice of folder to the receiver's save_dir setting, which the
  // path check below relies on.
  const auto accepted = share(device(kPeer), {{"cmd", "accept"},
                                              {"transfer_id", offer.value("transfer_id", "")},
                                              {"save_path", nullptr}});
  EXPECT_NE(accepted.value("type", ""), "error") << accepted.dump();
  // The receiver's completion is awaited before its file is hashed, because the file may still be
  // growing until then.
  const auto complete = wait_share(device(kPeer), "transfer_complete");
  EXPECT_EQ(complete.value("path", ""), (saved(kPeer) / "report.bin").string()) << complete.dump();
  EXPECT_EQ(hash_of(saved(kPeer) / "report.bin"), hash_of(source));
  screen->type("q");
  EXPECT_EQ(screen->child().wait_exit(), test::ExitStatus::exited(0));
}

TEST_F(InteractiveOnTheLan, AFinishedSendIsNeitherListedNorAskedAboutWhenQuitting) {
  const fs::path source = device(kUi).daemon.folders().home->path() / "outbox" / "notes.bin";
  write_random(source, 64 * 1024 + 1);
  auto screen = start_ui();
  ASSERT_TRUE(screen);
  // This send goes through the test's own client and not the UI's keys, so the UI learns of the
  // transfer only from its service.
  const auto started = share(
      device(kUi), {{"cmd", "send"}, {"file", source.string()}, {"device_id", device(kPeer).id}});
  ASSERT_EQ(started.value("type", ""), "transfer_started") << started.dump();
  const auto offer = wait_share(device(kPeer), "incoming_transfer");
  const auto accepted = share(
      device(kPeer),
      {{"cmd", "accept"}, {"transfer_id", offer.value("transfer_id", "")}, {"save_path", nullptr}});
  EXPECT_NE(accepted.value("type", ""), "error") << accepted.dump();
  // Both ends must have reported completion before the snapshots are read, or a transfer still
  // closing on one side would be counted as active.
  ASSERT_TRUE(device(kUi).wait_for(
      [](const auto& e) { return share_event(e, "transfer_complete").has_value(); }, 60s));
  ASSERT_TRUE(device(kPeer).wait_for(
      [](const auto& e) { return share_event(e, "transfer_complete").has_value(); }, 60s));

  // Neither service lists its ended transfer as running any more.
  for (const std::size_t number : {kUi, kPeer}) {
    const auto snapshot = device(number).request(R"({"cmd":"get_snapshot"})")["snapshot"];
    for (const auto& module : snapshot["modules"]) {
      if (module.value("module", "") != "share") continue;
      EXPECT_TRUE(module["payload"]["active_transfers"].empty()) << number << ": " << module.dump();
    }
  }

  // The UI polls the snapshot every two seconds: through several polls its list stays
  // empty, and quitting asks nothing.
  screen->type("2");
  ASSERT_TRUE(screen->wait_for_text("Active (0)")) << screen->dump();
  // Five seconds span at least two of the two-second polls. The wait is meant to run out: a stale
  // entry would show up as a count of one.
  EXPECT_FALSE(screen->wait_for_text("Active (1)", 5s)) << screen->dump();
  screen->type("q");
  EXPECT_FALSE(screen->wait_for_text("Quit anyway?", 2s)) << screen->dump();
  EXPECT_EQ(screen->child().wait_exit(), test::ExitStatus::exited(0)) << screen->dump();
}

TEST_F(InteractiveOnTheLan, APeersOfferIsAcceptedFromItsPopUp) {
  const fs::path source = device(kPeer).daemon.folders().home->path() / "outbox" / "holiday.bin";
  write_random(source, 200 * 1024 + 3);
  auto screen = start_ui();
  ASSERT_TRUE(screen);
  const auto started = share(device(kPeer), {{"cmd", "send"}, {"file", source.string()}, {"device_id", device(kUi).id}});
  ASSERT_EQ(started.value("type", ""), "transfer_started") << started.dump();

  // Title and file name must be on screen together, so the key typed next answers this offer's
  // pop-up.
  ASSERT_TRUE(screen->wait_for([](const test::ScreenModel& m) {
    return m.find("┌ Incoming transfer ").has_value() && m.find("holiday.bin").has_value();
  }, 60s)) << screen->dump();
  screen->type("a");
  ASSERT_TRUE(screen->wait_for([](const test::ScreenModel& m) { return !m.find("Incoming transfer").has_value(); }))
      << screen->dump();

  const auto complete = wait_share(device(kPeer), "transfer_complete");
  // The sender's event must carry the id its send command returned, which ties the completion to
  // this transfer.
  EXPECT_EQ(complete.value("transfer_id", ""), started.value("transfer_id", "")) << complete.dump();
  const fs::path arrived = saved(kUi) / "holiday.bin";
  // The sender's completion alone does not settle the receiver's file, so the receiving side's
  // event is awaited before the hash is compared.
  ASSERT_TRUE(device(kUi).wait_for([](const auto& e) { return share_event(e, "transfer_complete").has_value(); }, 60s));
  EXPECT_EQ(hash_of(arrived), hash_of(source));
  screen->type("q");
  EXPECT_EQ(screen->child().wait_exit(), test::ExitStatus::exited(0));
}

}  // namespace
}  // namespace orb::tui
