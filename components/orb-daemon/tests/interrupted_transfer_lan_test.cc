// A transfer between two services on the test LAN whose receiving or sending service is
// killed in the middle and started again, over QUIC and over a receiver that only has
// its TCP listener. The transfer must finish by itself (the receiver's restart) or on the
// user's resend (the sender's restart), from the byte the receiver confirmed, with one
// question to the receiving user in all, one intact file and no partial left behind.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "share_lan_fixture.h"

namespace orb::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kSize = 512 * kMiB + 11;

// What enters the receiver's link beyond 96 MB/s is dropped (mDNS aside), so the transfer
// lasts seconds and a kill lands in its middle.
constexpr const char* kPacedLink =
    "add table inet pace; "
    "add chain inet pace in { type filter hook input priority 0; }; "
    "add rule inet pace in iifname \"lan0\" udp dport 5353 accept; "
    "add rule inet pace in iifname \"lan0\" limit rate over 96 mbytes/second drop";

// The ephemeral range of a TCP-only receiver's namespace, every port of it held on UDP by
// the test, so the service's QUIC endpoint cannot bind and it advertises TCP alone.
constexpr std::uint16_t kHeldUdpFirst = 47420;
constexpr std::uint16_t kHeldUdpLast = 47427;

enum class Engine { Quic, Tcp };
enum class Killed { Receiver, Sender };

struct Case {
  Engine engine;
  Killed killed;
};

// How many lines of the device's log carry `message`, and the largest value of the
// number field `field` among them.
struct LogCount {
  std::size_t lines = 0;
  std::uint64_t largest = 0;
};

LogCount count_lines(const std::string& log, std::string_view message, std::string_view field) {
  LogCount count;
  const std::string marker = ": " + std::string(message);
  const std::string key = " " + std::string(field) + "=";
  std::size_t start = 0;
  while (start < log.size()) {
    auto end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    if (const auto at = line.find(marker); at != std::string_view::npos) {
      ++count.lines;
      if (const auto value = line.find(key); value != std::string_view::npos) {
        count.largest = std::max<std::uint64_t>(
            count.largest, std::stoull(std::string(line.substr(value + key.size()))));
      }
    }
    start = end + 1;
  }
  return count;
}

// Two services on the test LAN whose receiver may be held to its TCP listener.
class TcpOnlyReceiverLan : public ShareLan {
 protected:
  void TearDown() override {
    for (const int socket : held_udp_)
      ::close(socket);
  }

  static std::string log_of(LanDevice& device) {
    return device.daemon.stdout_text() + device.daemon.stderr_text();
  }

  bool take_udp_ports(std::size_t device) {
    return test::hold_ephemeral_udp_ports(*lan, device, kHeldUdpFirst, kHeldUdpLast, held_udp_);
  }

  std::vector<int> held_udp_;
};

class InterruptedTransferLan : public TcpOnlyReceiverLan,
                               public ::testing::WithParamInterface<Case> {
 protected:
  void start_rig(Engine engine) {
    make_lan(2);
    if (engine == Engine::Tcp) {
      ASSERT_TRUE(take_udp_ports(kReceiver));
    }
    auto& sending = start(kSender);
    auto& receiving = start(kReceiver);
    ASSERT_TRUE(sees(sending, receiving.id)) << log_of(sending);
    ASSERT_TRUE(sees(receiving, sending.id)) << log_of(receiving);
    ASSERT_TRUE(lan->run_expecting_success(lan->namespace_name(kReceiver), {"nft", kPacedLink}));
  }

  // Waits until the receiver wrote at least `bytes` of transfer `rid`.
  void wait_received(const std::string& rid, std::uint64_t bytes) {
    std::uint64_t seen = 0;
    const bool reached = receiver().wait_for(
        [&](const auto& e) {
          const auto progress = share_event(e, "transfer_progress", rid);
          if (progress && (*progress)["progress"].is_object())
            seen = std::max<std::uint64_t>(
                seen, (*progress)["progress"].value("bytes_transferred", std::uint64_t{0}));
          return seen >= bytes;
        },
        300s);
    ASSERT_TRUE(reached) << "the receiver wrote " << seen << " of " << bytes << "\n"
                         << log_of(receiver()).substr(0, 20000);
  }

  // Whether a service's resume-state database holds the transfer's acceptance and a
  // checkpoint with confirmed bytes: what a restarted service resumes from. The service
  // writes them behind the bytes, and on a machine busy with other disk work well
  // behind, so a kill before they are on disk would rightly ask the user again.
  static bool resume_state_on_disk(const fs::path& data_dir) {
    sqlite3* db = nullptr;
    const auto path = (data_dir / "transfer_state.db").string();
    bool found = false;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* statement = nullptr;
      const char* query =
          "SELECT (SELECT count(*) FROM transfer_accepted), "
          "(SELECT count(*) FROM transfer_state_v9 WHERE bytes_confirmed > 0)";
      if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        found = sqlite3_column_int64(statement, 0) > 0 && sqlite3_column_int64(statement, 1) > 0;
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return found;
  }

  void wait_resume_state_on_disk(std::size_t number) {
    const fs::path data_dir = data_dirs.at(number)->path();
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!resume_state_on_disk(data_dir)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "no acceptance and checkpoint on disk\n" << log_of(devices.at(number)).substr(0, 20000);
      std::this_thread::sleep_for(50ms);
    }
  }

  void kill_service(std::size_t number) {
    ASSERT_TRUE(devices.at(number).daemon.send_signal(SIGKILL));
    ASSERT_TRUE(devices.at(number).daemon.wait_exit(30s));
  }

  // The byte the restarted receive started from, as the receiver logged it: the QUIC
  // receive's resume offset, or the byte-stream Resume's first chunk times the chunk size.
  std::uint64_t resumed_at(Engine engine) {
    const std::string log = log_of(receiver());
    if (engine == Engine::Quic) {
      return count_lines(log, "resuming a file into its partial", "resume_offset").largest;
    }
    return count_lines(log, "sending resume", "from_chunk").largest;
  }
};

TEST_P(InterruptedTransferLan, FinishesFromTheConfirmedByteWithOneQuestionAndOneFile) {
  const Case c = GetParam();
  start_rig(c.engine);
  if (HasFatalFailure()) return;
  const auto source = sender_files() / "film.bin";
  write_random(source, kSize, 77);
  const std::string expected_hash = hash_of(source);

  std::string id = start_send({{"cmd", "send"}, {"file", source.string()}});
  ASSERT_FALSE(id.empty());
  const std::string first_rid = accept();
  const double at = c.killed == Killed::Receiver ? 0.3 : 0.4;
  wait_received(first_rid, static_cast<std::uint64_t>(at * static_cast<double>(kSize)));
  if (HasFatalFailure()) return;

  std::string rid = first_rid;
  if (c.killed == Killed::Receiver) {
    wait_resume_state_on_disk(kReceiver);
    if (HasFatalFailure()) return;
    kill_service(kReceiver);
    start(kReceiver);
    ASSERT_TRUE(lan->run_expecting_success(lan->namespace_name(kReceiver), {"nft", kPacedLink}));
    // The sender's own task reaches the restarted service and finishes the transfer.
  } else {
    kill_service(kSender);
    start(kSender);
    ASSERT_TRUE(sees(sender(), receiver().id)) << log_of(sender());
    id = start_send({{"cmd", "send"}, {"file", source.string()}});
    ASSERT_FALSE(id.empty());
    // The resend continues the accepted transfer under its own offer key.
    std::optional<nlohmann::json> auto_accepted;
    ASSERT_TRUE(receiver().wait_for(
        [&](const auto& e) {
          auto_accepted = share_event(e, "transfer_auto_accepted");
          return auto_accepted.has_value() && auto_accepted->value("transfer_id", "") != first_rid;
        },
        120s))
        << log_of(receiver()).substr(0, 20000);
    rid = auto_accepted->value("transfer_id", "");
  }
  wait_share(sender(), "transfer_complete", id, 300s);
  wait_share(receiver(), "transfer_complete", rid, 120s);

  const auto saved = files_under(save_dir(kReceiver));
  ASSERT_EQ(saved.size(), 1u) << nlohmann::json(saved).dump();
  EXPECT_EQ(saved.begin()->first, "film.bin");
  EXPECT_EQ(hash_of(saved.begin()->second), expected_hash);
  // One question in all: the first offer's, on the service that is running now too.
  EXPECT_EQ(count_share(receiver(), "incoming_transfer", ""), c.killed == Killed::Sender ? 1u : 0u);
  const std::uint64_t from = resumed_at(c.engine);
  EXPECT_GT(from, 0u) << log_of(receiver()).substr(0, 20000);
  EXPECT_EQ(history_row(sender(), id).value("status", ""), "completed");
  EXPECT_EQ(history_row(receiver(), rid).value("status", ""), "completed");
  std::cout << "resumed the " << kSize << "-byte file at "
            << (c.engine == Engine::Quic ? "byte " : "chunk ") << from << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    EngineAndSide, InterruptedTransferLan,
    ::testing::Values(Case{Engine::Quic, Killed::Receiver}, Case{Engine::Quic, Killed::Sender},
                      Case{Engine::Tcp, Killed::Receiver}, Case{Engine::Tcp, Killed::Sender}),
    [](const auto& info) {
      return std::string(info.param.engine == Engine::Quic ? "Quic" : "Tcp") +
             (info.param.killed == Killed::Receiver ? "ReceiverKilled" : "SenderKilled");
    });

// A TCP-only receiver whose save folder fills up: a tmpfs of 1 MiB over it, in a mount
// namespace of the test's own taken before any thread or service starts, so that the
// receiving service sees it.
class FullSaveFolderLan : public TcpOnlyReceiverLan {
 protected:
  static void SetUpTestSuite() {
    private_mounts = ::unshare(CLONE_NEWNS) == 0 &&
                     ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
  void TearDown() override {
    if (mounted_) (void)::umount2(mounted_->c_str(), MNT_DETACH);
    TcpOnlyReceiverLan::TearDown();
  }
  void fill_up(const fs::path& folder) {
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    mounted_ = folder;
  }

  inline static bool private_mounts = false;
  std::optional<fs::path> mounted_;
};

// The receiver's disk fills in the middle of the file: the receiver tells the sender
// why over the byte stream, and both sides end on the full disk, the sender without
// offering the file again.
TEST_F(FullSaveFolderLan, OverTheByteStreamTheSenderIsToldTheReceiversDiskIsFull) {
  if (!private_mounts) GTEST_SKIP() << "no mount namespace of our own (needs root)";
  make_lan(2);
  ASSERT_TRUE(take_udp_ports(kReceiver));
  auto& sending = start(kSender);
  auto& receiving = start(kReceiver);
  ASSERT_TRUE(sees(sending, receiving.id)) << log_of(sending);
  ASSERT_TRUE(sees(receiving, sending.id)) << log_of(receiving);
  fill_up(save_dir(kReceiver));
  if (HasFatalFailure()) return;
  const auto source = sender_files() / "large.bin";
  write_random(source, 16 * kMiB, 40);

  const std::string id = start_send({{"cmd", "send"}, {"file", source.string()}});
  ASSERT_FALSE(id.empty());
  const std::string rid = accept();
  for (auto [device, its] : {std::pair{&sender(), id}, std::pair{&receiver(), rid}}) {
    const auto failed = wait_share(*device, "transfer_failed", its, 120s);
    const auto record = failed.contains("record") ? failed.at("record") : nlohmann::json();
    ASSERT_TRUE(record.is_object()) << failed.dump();
    EXPECT_EQ(record.value("code", ""), "transfer.save_dir_full")
        << (device == &sender() ? "sender: " : "receiver: ") << failed.dump();
  }
  // The sender's record says whose disk it is.
  const auto told = wait_share(sender(), "transfer_failed", id).value("record", nlohmann::json());
  EXPECT_EQ(told.value("chain", nlohmann::json::array()).front(),
            "the receiver could not take the transfer: I/O error: No space left on device")
      << told.dump();
  EXPECT_EQ(told.value("default_blame", ""), "user_actionable") << told.dump();
  sender().poll(1s);
  receiver().poll(1s);
  EXPECT_EQ(count_share(sender(), "transfer_failed", id), 1u);
  EXPECT_EQ(count_share(receiver(), "incoming_transfer", ""), 1u);
  EXPECT_EQ(history_row(sender(), id).value("status", ""), "failed");
}

}  // namespace
}  // namespace orb::daemon
