// The routing of incoming offers across a test LAN: a receiver V, the device G that
// starts a large transfer, and a device A with a key of its own that re-offers G's
// transfer under G's transfer id, device id, nonce, name and size. Each side is a tool
// process with a data directory of its own, killed and started again at will.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orb/identity/sqlite_connection.h"
#include "orb/proto/blake3.h"
#include "support/netns_child.h"
#include "support/temp_dir.h"
#include "support/test_lan.h"
#include "transfer_tool_lan.h"

namespace orb::share {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using transfer_tool::testing::ToolLan;

constexpr std::uint64_t kSize = 64ull << 20;
constexpr std::string_view kReconnectWarning =
    "reconnect offer proven by another key than the checkpoint's; asking the user";
constexpr std::string_view kResumeAccepted = "auto-accepting reconnected transfer to resume";

// Every resume row as text, in a fixed order.
std::string resume_rows(const fs::path& db) {
  auto connection = identity::SqliteConnection::open(db, 5s);
  if (!connection) return "(cannot open: " + connection.error().display() + ")";
  auto rows = (*connection)
                  ->prepare_cached(
                      "SELECT transfer_id, sender_device_id, file_key, file_size, bytes_confirmed, "
                      "file_path, "
                      "save_dir, total_chunks, chunk_size, peer_key, created_at FROM "
                      "transfer_state_v9 ORDER BY "
                      "transfer_id, file_key");
  if (!rows) return "(cannot read: " + rows.error().display() + ")";
  std::string out;
  for (;;) {
    auto step = rows->step();
    if (!step || !*step) break;
    for (int i = 0; i < 11; ++i)
      out += rows->column_text(i) + "|";
    out += "\n";
  }
  return out;
}

class RoutingAcrossTheLan : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = ToolLan::create(dir.path(), {"V", "G", "A"});
    ASSERT_TRUE(created) << created.error();
    lan.emplace(std::move(*created));
    source = lan->write_source("large.bin", kSize, 21);
  }

  test::TempDir dir{"routing-lan"};
  std::optional<ToolLan> lan;
  fs::path source;
  const std::string transfer_id = "2f6c1a9e-47b3-4d21-8e0a-5b6c7d8e9f01";
  const std::string nonce = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
};

// G's transfer broken near half-way, V restarted leaving offers pending: A's re-offer under
// G's identity of the transfer is left to the user and touches nothing of G's checkpoint;
// G's own reconnect then resumes without asking and only the rest crosses the wire.
TEST_F(RoutingAcrossTheLan, AnotherKeysReofferIsAskedAboutAndTheOwnersReconnectResumes) {
  auto receiver = lan->start_receiver({"--pending", "accept"});
  ASSERT_TRUE(receiver);
  auto first = lan->spawn_sender("G", source, transfer_id, nonce);
  ASSERT_TRUE(first) << first.error();
  if (!lan->kill_when_partial_reaches(*first, kSize / 2)) {
    GTEST_SKIP() << "the transfer ended before the kill";
  }
  receiver->wait_exit(20s);

  const fs::path partial = lan->partial_path();
  ASSERT_FALSE(partial.empty());
  const std::string partial_before = ToolLan::read_all(partial);
  const std::string rows_before = resume_rows(lan->receiver_db());
  ASSERT_NE(rows_before, "");

  receiver = lan->start_receiver({"--pending", "leave"});
  ASSERT_TRUE(receiver);
  auto impostor = lan->spawn_impostor("A", "G", source, transfer_id, nonce);
  ASSERT_TRUE(impostor) << impostor.error();
  ASSERT_TRUE(lan->wait_for_line(*receiver, "\"then\":\"left pending\"", 30s))
      << receiver->stdout_text() << receiver->stderr_text();
  const std::string out = receiver->stdout_text();
  EXPECT_NE(out.find(kReconnectWarning), std::string::npos) << out;
  EXPECT_EQ(out.find(kResumeAccepted), std::string::npos) << out;
  EXPECT_NE(out.find("\"call\":\"share_register_pending_offer\""), std::string::npos);
  EXPECT_EQ(ToolLan::read_all(partial) == partial_before, true);
  EXPECT_EQ(resume_rows(lan->receiver_db()), rows_before);
  impostor->send_signal(SIGKILL);
  impostor->wait_exit(10s);
  receiver->send_signal(SIGKILL);
  receiver->wait_exit(10s);
  EXPECT_EQ(ToolLan::read_all(partial) == partial_before, true);
  EXPECT_EQ(resume_rows(lan->receiver_db()), rows_before);

  receiver = lan->start_receiver({"--pending", "leave"});
  ASSERT_TRUE(receiver);
  auto second = lan->run_sender("G", source, transfer_id, nonce, 120s);
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->status, test::ExitStatus::exited(0)) << second->stderr_text;
  ASSERT_EQ(receiver->wait_exit(30s), test::ExitStatus::exited(0)) << receiver->stdout_text();
  const std::string resumed = receiver->stdout_text();
  EXPECT_NE(resumed.find(kResumeAccepted), std::string::npos) << resumed;
  EXPECT_EQ(resumed.find("\"call\":\"share_register_pending_offer\""), std::string::npos);
  // The send starts streaming at the resumed offset, and only the rest crosses the wire:
  // the remainder plus framing, nowhere near the whole file.
  const auto streaming = second->stdout_text.find("state name=Transferring ");
  ASSERT_NE(streaming, std::string::npos) << second->stdout_text;
  const std::uint64_t start = ToolLan::field_u64(second->stdout_text, "bytes", streaming);
  const std::uint64_t wire = ToolLan::field_u64(second->stdout_text, "wire_bytes");
  EXPECT_GT(start, 0u);
  EXPECT_LE(start, partial_before.size());
  EXPECT_GE(wire, kSize - start);
  EXPECT_LT(wire, kSize - start + (kSize - start) / 64 + 65536);
  EXPECT_EQ(ToolLan::blake3_of_file(lan->received_path("large.bin")),
            ToolLan::blake3_of_file(source));
}

// V takes the first offer only, and drops G's connection after 32 MiB: G pauses,
// reconnects under the same transfer id and is accepted without asking.
TEST_F(RoutingAcrossTheLan, ADroppedConnectionReconnectsAndIsAcceptedWithoutAsking) {
  auto receiver = lan->start_receiver({"--pending", "accept-first", "--drop-after",
                                       std::to_string(32ull << 20), "--connections", "2"});
  ASSERT_TRUE(receiver);
  auto sent = lan->run_sender("G", source, transfer_id, nonce, 180s);
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(sent->status, test::ExitStatus::exited(0)) << sent->stderr_text << sent->stdout_text;
  ASSERT_EQ(receiver->wait_exit(30s), test::ExitStatus::exited(1)) << receiver->stdout_text();
  const std::string out = receiver->stdout_text();
  EXPECT_NE(out.find("dropped index=0"), std::string::npos) << out;
  EXPECT_NE(out.find(kResumeAccepted), std::string::npos) << out;
  EXPECT_NE(out.find("done sessions=2 failed=1"), std::string::npos) << out;
  EXPECT_EQ(ToolLan::blake3_of_file(lan->received_path("large.bin")),
            ToolLan::blake3_of_file(source));
}

}  // namespace
}  // namespace orb::share
