// Both sides of the tool across two devices of a test LAN: the receiver on device 1, the
// sender on device 2, each a process of its own with a data directory of its own, so
// either can be killed mid-transfer and started again on the same directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orb/proto/blake3.h"
#include "support/netns_child.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/test_lan.h"

namespace orb::share {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kTool = VELTRINO_TRANSFER_TOOL;
constexpr std::uint64_t C = 262144;

#if defined(VELTRINO_ADDRESS_SANITIZER)
constexpr std::uint64_t kLarge = 24ull << 20;
#else
constexpr std::uint64_t kLarge = 100ull << 20;
#endif

std::string field(const std::string& text, const std::string& name, std::size_t from = 0) {
  const auto at = text.find(name + "=", from);
  if (at == std::string::npos) return "";
  const auto begin = at + name.size() + 1;
  return text.substr(begin, text.find_first_of(" \n", begin) - begin);
}

std::string contents(bool text, std::uint64_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::mt19937_64 generator(seed);
  for (std::uint64_t i = 0; i < size; ++i) {
    out[i] = text ? "abcdefgh ij\n"[generator() % 12] : static_cast<char>(generator());
  }
  return out;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The partial files in a save folder with their sizes.
std::uint64_t partial_bytes(const fs::path& save_dir) {
  std::uint64_t bytes = 0;
  std::error_code error;
  for (fs::directory_iterator entry(save_dir, error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().filename().string().starts_with(".veltrino-")) {
      bytes = std::max<std::uint64_t>(bytes, entry->file_size(error));
    }
  }
  return bytes;
}

class TransferToolJoint : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = test::TestLan::create(2);
    ASSERT_TRUE(created) << created.error();
    lan.emplace(std::move(*created));
    receiver_dir = dir / "receiver-data";
    sender_dir = dir / "sender-data";
    auto identity = test::NetnsChild::run(
        {kTool, {"identity", "--data-dir", receiver_dir.string()}, {}, {}, {}});
    ASSERT_TRUE(identity) << identity.error();
    receiver_key = field(identity->stdout_text, "public_key");
    ASSERT_EQ(receiver_key.size(), 64u);
  }

  // Starts the receiver and waits for its port.
  std::optional<test::NetnsChild> start_receiver(int connections) {
    auto child = test::NetnsChild::spawn(
        {kTool,
         {"receive", "--data-dir", receiver_dir.string(), "--listen", lan->addresses(1).ipv4,
          "--port", std::to_string(port), "--connections", std::to_string(connections)},
         {},
         {},
         {},
         lan->netns_path(1)});
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (!child) return std::nullopt;
    for (int i = 0; i < 500; ++i) {
      const std::string out = child->stdout_text();
      const std::string listening = field(out, "listening port");
      if (!listening.empty()) {
        port = static_cast<std::uint16_t>(std::stoi(listening));
        return std::move(*child);
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no listening line: " << child->stderr_text();
    return std::nullopt;
  }

  test::SpawnOptions sender(std::vector<std::string> files, std::string transfer_id = "",
                            std::string nonce = "") {
    std::vector<std::string> args = {"send",   "--data-dir", sender_dir.string(),
                                     "--to",   lan->addresses(1).ipv4,
                                     "--port", std::to_string(port),
                                     "--peer-key", receiver_key};
    if (!transfer_id.empty()) {
      args.push_back("--transfer-id");
      args.push_back(transfer_id);
    }
    if (!nonce.empty()) {
      args.push_back("--nonce");
      args.push_back(nonce);
    }
    args.insert(args.end(), files.begin(), files.end());
    return {kTool, args, {}, {}, {}, lan->netns_path(2)};
  }

  fs::path write_source(const std::string& name, const std::string& data) {
    const fs::path path = dir / "source" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // Starts `options`, kills it with `signal` once the receiver's partial holds at least
  // `at` bytes; whether that moment came before it ended.
  bool kill_when_partial_reaches(test::NetnsChild& victim, std::uint64_t at) {
    for (int i = 0; i < 20000; ++i) {
      if (partial_bytes(receiver_dir / "received") >= at) {
        victim.send_signal(SIGKILL);
        victim.wait_exit(10s);
        return true;
      }
      if (!victim.running()) return false;
      std::this_thread::sleep_for(500us);
    }
    return false;
  }

  test::TempDir dir{"joint"};
  std::optional<test::TestLan> lan;
  fs::path receiver_dir;
  fs::path sender_dir;
  std::string receiver_key;
  std::uint16_t port = 0;
};

// One connection carries a batch [0 B, 1 B, 300 KiB] and then the sizes around the chunk
// size (text-like and random): every file arrives with the source's hash and the session
// ends cleanly on both sides.
TEST_F(TransferToolJoint, BatchesOfEverySizeArriveWithTheSourceHash) {
  struct Case {
    std::string name;
    std::uint64_t size;
    bool text;
  };
  const std::vector<std::vector<Case>> batches = {
      {{"empty.bin", 0, false}, {"one.bin", 1, true}, {"300k.bin", 300 * 1024, false}},
      {{"c-1.txt", C - 1, true},
       {"c.bin", C, false},
       {"c+1.txt", C + 1, true},
       {"8m3.bin", (8ull << 20) + 3, false},
       {"8m3.txt", (8ull << 20) + 3, true}},
  };
  auto receiver = start_receiver(static_cast<int>(batches.size()));
  ASSERT_TRUE(receiver);
  for (const auto& batch : batches) {
    std::vector<std::string> files;
    for (const auto& c : batch) {
      files.push_back(write_source(c.name, contents(c.text, c.size, 5)).string());
    }
    auto sent = test::NetnsChild::run(sender(files), 60s);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->status, test::ExitStatus::exited(0)) << sent->stderr_text;
    for (const auto& c : batch) {
      SCOPED_TRACE(c.name);
      const std::string source = read_all(dir / "source" / c.name);
      EXPECT_EQ(proto::blake3_hex(proto::blake3_hash(read_all(receiver_dir / "received" / c.name))),
                proto::blake3_hex(proto::blake3_hash(source)));
    }
  }
  ASSERT_EQ(receiver->wait_exit(20s), test::ExitStatus::exited(0)) << receiver->stdout_text()
                                                                   << receiver->stderr_text();
  EXPECT_NE(receiver->stdout_text().find("done sessions=2 failed=0"), std::string::npos);
  EXPECT_EQ(partial_bytes(receiver_dir / "received"), 0u);
}

// A sender killed about 60 % into a large file and started again with the same transfer
// id resumes at the last confirmed chunk and sends only the rest; a receiver killed the
// same way and started again on its data directory resumes from at most what it had on
// disk. The file ends whole with the source's hash either way.
TEST_F(TransferToolJoint, EitherSideKilledMidwayResumesAndTheHashMatches) {
  const std::string data = contents(false, kLarge, 11);
  const fs::path source = write_source("large.bin", data);
  const std::string transfer_id = "6b0f3c1e-8f4a-4c2b-9a51-1c2d3e4f5a6b";
  for (const bool kill_sender : {true, false}) {
    SCOPED_TRACE(kill_sender ? "sender killed" : "receiver killed");
    fs::remove_all(receiver_dir / "received");
    fs::remove(receiver_dir / "transfer_state.db");
    fs::remove(sender_dir / "transfer_state.db");
    port = 0;
    auto receiver = start_receiver(2);
    ASSERT_TRUE(receiver);
    auto first = test::NetnsChild::spawn(sender({source.string()}, transfer_id));
    ASSERT_TRUE(first) << first.error();
    const bool killed = kill_when_partial_reaches(kill_sender ? *first : *receiver,
                                                  kLarge * 6 / 10);
    if (!killed) GTEST_SKIP() << "the transfer ended before the kill";
    std::uint64_t on_disk = partial_bytes(receiver_dir / "received");
    if (!kill_sender) {
      first->wait_exit(30s);
      receiver = start_receiver(1);
      ASSERT_TRUE(receiver);
    }
    auto second = test::NetnsChild::run(sender({source.string()}, transfer_id), 60s);
    ASSERT_TRUE(second) << second.error();
    ASSERT_EQ(second->status, test::ExitStatus::exited(0)) << second->stderr_text;
    // The first Transferring value stands at the agreed start.
    const auto streaming = second->stdout_text.find("state name=Transferring ");
    ASSERT_NE(streaming, std::string::npos) << second->stdout_text;
    const std::uint64_t start = std::stoull(field(second->stdout_text, "bytes", streaming));
    EXPECT_GT(start, 0u) << second->stdout_text;
    EXPECT_EQ(start % C, 0u);
    EXPECT_LE(start, on_disk);
    EXPECT_EQ(read_all(receiver_dir / "received" / "large.bin") == data, true);
    receiver->wait_exit(20s);
  }
}

// The send task behind the tool: a sender started before anything listens on the
// receiver's port finds the connection refused, pauses, waits its back-off and connects
// once the receiver is up; the transfer keeps the transfer id it was given.
TEST_F(TransferToolJoint, ASenderStartedBeforeItsReceiverReconnectsAndCompletes) {
  const std::string data = contents(true, 3 * C + 17, 3);
  const fs::path source = write_source("early.txt", data);
  const std::string transfer_id = "2c9d4b7e-1a3f-4e5d-8b6c-7d8e9f0a1b2c";
  port = 47311;  // fixed, so the sender can be pointed at it before the receiver binds it
  auto early = test::NetnsChild::spawn(
      sender({source.string()}, transfer_id, "00112233445566778899aabbccddeeff"));
  ASSERT_TRUE(early) << early.error();
  // Only once its first effort was refused does the receiver come up.
  for (int i = 0; i < 1000 && early->stdout_text().find("state name=Paused") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto receiver = start_receiver(1);
  ASSERT_TRUE(receiver);
  ASSERT_EQ(early->wait_exit(30s), test::ExitStatus::exited(0)) << early->stderr_text();
  const std::string out = early->stdout_text();
  const auto paused = out.find("state name=Paused");
  EXPECT_NE(paused, std::string::npos) << out;
  EXPECT_LT(paused, out.find("state name=KeyExchanging")) << out;
  EXPECT_EQ(field(out, "transfer_id"), transfer_id);
  EXPECT_EQ(field(out, "transport"), "tcp");
  EXPECT_EQ(read_all(receiver_dir / "received" / "early.txt") == data, true);
  ASSERT_EQ(receiver->wait_exit(20s), test::ExitStatus::exited(0)) << receiver->stderr_text();
  EXPECT_NE(receiver->stdout_text().find("done sessions=1 failed=0"), std::string::npos);
}

}  // namespace
}  // namespace orb::share
