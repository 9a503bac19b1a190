// A transfer between two services on the test LAN whose receiving or sending service is
// killed in the middle and started again, over QUIC and over a receiver that only has
// its TCP listener. The transfer must finish by itself (the receiver's restart) or on the
// user's resend (the sender's restart), from the byte the receiver confirmed, with one
// question to the receiving user in all, one intact file and no partial left behind. A
// resend the receiving user cancels ends both sides cancelled and leaves nothing; the
// same file sent by another device meanwhile is a fresh transfer of its own.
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

// The kill-and-restart rig: a paced receiver, the senders that see it, and the waits
// and reads of a transfer whose service is killed.
class KillAndRestartLan : public TcpOnlyReceiverLan {
 protected:
  // Devices other than the receiver send; each sees the receiver and is seen by it.
  void start_rig(Engine engine, std::size_t device_count = 2) {
    make_lan(device_count);
    if (engine == Engine::Tcp) {
      ASSERT_TRUE(take_udp_ports(kReceiver));
    }
    auto& receiving = start(kReceiver);
    for (std::size_t number = 1; number <= device_count; ++number) {
      if (number == kReceiver) continue;
      auto& sending = start(number);
      ASSERT_TRUE(sees(sending, receiving.id)) << log_of(sending);
      ASSERT_TRUE(sees(receiving, sending.id)) << log_of(receiving);
    }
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

  // The receiver's acceptances and checkpoints with confirmed bytes, as its resume-state
  // database holds them; nothing when it cannot be read yet.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> resume_state_counts() {
    const auto read = read_resume_state(
        data_dirs.at(kReceiver)->path(),
        "SELECT (SELECT count(*) FROM transfer_accepted), "
        "(SELECT count(*) FROM transfer_state_v9 WHERE bytes_confirmed > 0)");
    if (!read || read->size() != 1) return std::nullopt;
    return std::pair{std::stoull(read->front()[0]), std::stoull(read->front()[1])};
  }

  // Waits until the receiver's counts satisfy `wanted`. The service writes its
  // acceptance and checkpoints behind the bytes, and on a machine busy with other disk
  // work well behind: a kill before they are on disk would rightly ask the user again.
  void wait_resume_state(const std::function<bool(std::uint64_t, std::uint64_t)>& wanted,
                         std::string_view what) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      const auto counts = resume_state_counts();
      if (counts && wanted(counts->first, counts->second)) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << what << "; acceptances and checkpoints: "
          << (counts ? std::to_string(counts->first) + " " + std::to_string(counts->second)
                     : std::string("unreadable"))
          << "\n" << log_of(receiver()).substr(0, 20000);
      receiver().poll(50ms);
    }
  }

  void wait_resume_state_on_disk() {
    wait_resume_state([](auto accepted, auto checkpoints) { return accepted > 0 && checkpoints > 0; },
                      "no acceptance and checkpoint on disk");
  }

  void kill_service(std::size_t number) {
    ASSERT_TRUE(devices.at(number).daemon.send_signal(SIGKILL));
    ASSERT_TRUE(devices.at(number).daemon.wait_exit(30s));
  }

  // Starts the killed sender again on its data and sends `source` again at once: the
  // resend's id.
  std::string restart_sender_and_resend(const fs::path& source) {
    start(kSender);
    EXPECT_TRUE(sees(sender(), receiver().id)) << log_of(sender());
    return start_send({{"cmd", "send"}, {"file", source.string()}});
  }

  // The receiver's id of a transfer it accepted without asking, other than `earlier`:
  // a resend that continues what the user accepted.
  std::string wait_resend_accepted(const std::set<std::string>& earlier) {
    std::optional<nlohmann::json> auto_accepted;
    const bool came = receiver().wait_for(
        [&](const auto& e) {
          auto_accepted = share_event(e, "transfer_auto_accepted");
          return auto_accepted && !earlier.contains(auto_accepted->value("transfer_id", ""));
        },
        120s);
    EXPECT_TRUE(came) << log_of(receiver()).substr(0, 20000);
    return came ? auto_accepted->value("transfer_id", "") : std::string();
  }

  // Waits until the receive of `rid` has written bytes twice, so data is moving.
  void wait_moving(const std::string& rid) {
    std::optional<std::uint64_t> first;
    bool moved = receiver().wait_for(
        [&](const auto& e) {
          const auto progress = share_event(e, "transfer_progress", rid);
          if (!progress || !(*progress)["progress"].is_object()) return false;
          const auto bytes = (*progress)["progress"].value("bytes_transferred", std::uint64_t{0});
          if (bytes == 0) return false;
          if (!first) first = bytes;
          return bytes > *first;
        },
        120s);
    ASSERT_TRUE(moved) << log_of(receiver()).substr(0, 20000);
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

  // The code of the record the device's "transfer_failed" for `id` carries.
  std::string failure_code(LanDevice& device, const std::string& id) {
    const auto failed = wait_share(device, "transfer_failed", id, 120s);
    const auto record = failed.contains("record") ? failed.at("record") : nlohmann::json();
    return record.is_object() ? record.value("code", "") : failed.dump();
  }
};

class InterruptedTransferLan : public KillAndRestartLan,
                               public ::testing::WithParamInterface<Case> {};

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
    wait_resume_state_on_disk();
    if (HasFatalFailure()) return;
    kill_service(kReceiver);
    start(kReceiver);
    ASSERT_TRUE(lan->run_expecting_success(lan->namespace_name(kReceiver), {"nft", kPacedLink}));
    // The sender's own task reaches the restarted service and finishes the transfer.
  } else {
    kill_service(kSender);
    if (HasFatalFailure()) return;
    id = restart_sender_and_resend(source);
    ASSERT_FALSE(id.empty());
    // The resend continues the accepted transfer under its own offer key.
    rid = wait_resend_accepted({first_rid});
    ASSERT_FALSE(rid.empty());
  }
  wait_share(sender(), "transfer_complete", id, 300s);
  wait_share(receiver(), "transfer_complete", rid, 120s);

  const auto saved = files_under(save_dir(kReceiver));
  ASSERT_EQ(saved.size(), 1u) << nlohmann::json(saved).dump();
  EXPECT_EQ(saved.begin()->first, "film.bin");
  EXPECT_EQ(hash_of(saved.begin()->second), expected_hash);
  // Nothing stays to resume: neither the acceptance nor a checkpoint of the cut-off try.
  wait_resume_state([](auto accepted, auto checkpoints) { return accepted == 0 && checkpoints == 0; },
                    "the finished transfer's acceptance or a checkpoint is still on disk");
  // One question in all: the first offer's, on the service that is running now too.
  EXPECT_EQ(count_share(receiver(), "incoming_transfer", ""), c.killed == Killed::Sender ? 1u : 0u);
  const std::uint64_t from = resumed_at(c.engine);
  EXPECT_GT(from, 0u) << log_of(receiver()).substr(0, 20000);
  EXPECT_EQ(history_row(sender(), id).value("status", ""), "completed");
  // The receiver's row of the transfer the user accepted ends completed, and names no
  // failure of the attempt that was cut off; a resend has a completed row of its own.
  for (const auto& its : std::set<std::string>{first_rid, rid}) {
    const auto row = history_row(receiver(), its);
    EXPECT_EQ(row.value("status", ""), "completed") << row.dump();
    EXPECT_EQ(row.value("save_path", ""), saved.begin()->second.string()) << row.dump();
    EXPECT_EQ(row.value("error_code", "<null>"), "<null>") << row.dump();
  }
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

// The sender killed at 40 % and started again; then something other than a plain resend.
class InterruptedResendLan : public KillAndRestartLan,
                             public ::testing::WithParamInterface<Engine> {
 protected:
  // Sends `source` from the sender, accepts it and kills the sender once 40 % is written
  // and the acceptance and a checkpoint are on disk: the receiver's id of the transfer.
  std::string send_and_kill_sender(const fs::path& source) {
    const std::string id = start_send({{"cmd", "send"}, {"file", source.string()}});
    EXPECT_FALSE(id.empty());
    const std::string rid = accept();
    wait_received(rid, static_cast<std::uint64_t>(0.4 * static_cast<double>(kSize)));
    if (HasFatalFailure()) return rid;
    wait_resume_state_on_disk();
    if (HasFatalFailure()) return rid;
    kill_service(kSender);
    return rid;
  }
};

// The receiving user cancels the resend that continues the accepted transfer: both
// sides end cancelled, the sender without offering again, and neither the partial nor
// the checkpoint and acceptance stay behind.
TEST_P(InterruptedResendLan, ACancelledResendEndsBothSidesCancelledAndLeavesNothing) {
  start_rig(GetParam());
  if (HasFatalFailure()) return;
  const auto source = sender_files() / "film.bin";
  write_random(source, kSize, 78);
  const std::string first_rid = send_and_kill_sender(source);
  if (HasFatalFailure()) return;
  const std::string id = restart_sender_and_resend(source);
  ASSERT_FALSE(id.empty());
  const std::string rid = wait_resend_accepted({first_rid});
  ASSERT_FALSE(rid.empty());
  wait_moving(rid);
  if (HasFatalFailure()) return;

  const auto reply = share(receiver(), {{"cmd", "cancel_transfer"}, {"transfer_id", rid}});
  EXPECT_NE(reply.value("type", ""), "error") << reply.dump();
  EXPECT_EQ(failure_code(receiver(), rid), "transfer.cancelled");
  EXPECT_EQ(failure_code(sender(), id), "transfer.cancelled_by_peer");
  wait_resume_state([](auto accepted, auto checkpoints) { return accepted == 0 && checkpoints == 0; },
                    "the cancelled transfer's acceptance or checkpoint is still on disk");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!files_under(save_dir(kReceiver)).empty() && std::chrono::steady_clock::now() < deadline)
    receiver().poll(100ms);
  EXPECT_EQ(nlohmann::json(files_under(save_dir(kReceiver))).dump(), "{}");

  // Late events have had their moment while the folder emptied; one more to be sure.
  sender().poll(500ms);
  receiver().poll(500ms);
  EXPECT_EQ(count_share(sender(), "transfer_failed", id), 1u);
  EXPECT_EQ(count_share(receiver(), "transfer_failed", rid), 1u);
  EXPECT_EQ(count_share(receiver(), "incoming_transfer", ""), 1u);
  EXPECT_EQ(count_share(receiver(), "transfer_auto_accepted", ""), 1u);
  EXPECT_EQ(history_row(sender(), id).value("status", ""), "cancelled");
  // The accepted transfer ends as the resend that continued it ended.
  for (const auto& its : {first_rid, rid}) {
    const auto row = history_row(receiver(), its);
    EXPECT_EQ(row.value("status", ""), "cancelled") << row.dump();
    EXPECT_EQ(row.value("error_code", ""), "transfer.cancelled") << row.dump();
  }
}

// While the sender is down, another device sends a file of the same name and bytes: it
// is not the resume of the first transfer. The user is asked, it arrives from its first
// byte into a partial of its own, and the first transfer's partial and checkpoint stay
// as they were, so its sender's resend later resumes from them.
TEST_P(InterruptedResendLan, TheSameFileFromAnotherDeviceIsAFreshTransferBesideTheFirst) {
  constexpr std::size_t kOther = 3;
  start_rig(GetParam(), 3);
  if (HasFatalFailure()) return;
  const auto source = sender_files() / "film.bin";
  write_random(source, kSize, 79);
  const std::string expected_hash = hash_of(source);
  const std::string first_rid = send_and_kill_sender(source);
  if (HasFatalFailure()) return;
  const auto first_partials = files_under(save_dir(kReceiver));
  ASSERT_EQ(first_partials.size(), 1u) << nlohmann::json(first_partials).dump();
  const auto first_partial = first_partials.begin()->second;

  auto& other = devices.at(kOther);
  const auto sent = share(other, {{"cmd", "send"},
                                  {"file", source.string()},
                                  {"device_id", receiver().id}});
  ASSERT_EQ(sent.value("type", ""), "transfer_started") << sent.dump();
  const std::string other_id = sent.value("transfer_id", "");
  const auto offer = next_offer();
  EXPECT_EQ(offer.value("offer", nlohmann::json::object()).value("sender_device_id", ""), other.id)
      << offer.dump();
  const std::string other_rid = offer.value("transfer_id", "");
  ASSERT_NE(other_rid, first_rid);
  const auto accepted =
      share(receiver(), {{"cmd", "accept"}, {"transfer_id", other_rid}, {"save_path", nullptr}});
  ASSERT_NE(accepted.value("type", ""), "error") << accepted.dump();
  wait_share(other, "transfer_complete", other_id, 300s);
  wait_share(receiver(), "transfer_complete", other_rid, 120s);
  EXPECT_EQ(resumed_at(GetParam()), 0u) << "the other device's file was resumed\n"
                                        << log_of(receiver()).substr(0, 20000);
  const auto after_other = files_under(save_dir(kReceiver));
  ASSERT_EQ(after_other.size(), 2u) << nlohmann::json(after_other).dump();
  ASSERT_TRUE(after_other.contains("film.bin")) << nlohmann::json(after_other).dump();
  EXPECT_EQ(hash_of(after_other.at("film.bin")), expected_hash);
  EXPECT_TRUE(fs::exists(first_partial)) << first_partial;
  // The completed transfer's checkpoint is removed behind its completion.
  tl::expected<ResumeStateRows, std::string> checkpoints;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  do {
    checkpoints = read_resume_state(data_dirs.at(kReceiver)->path(), "SELECT file_path FROM transfer_state_v9");
    if (checkpoints && *checkpoints == ResumeStateRows{{first_partial.string()}}) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(checkpoints) << checkpoints.error();
  EXPECT_EQ(*checkpoints, ResumeStateRows{{first_partial.string()}});

  // The first sender comes back and sends again: its transfer resumes from its own
  // partial and lands beside the other device's file.
  const std::string id = restart_sender_and_resend(source);
  ASSERT_FALSE(id.empty());
  const std::string rid = wait_resend_accepted({first_rid});
  ASSERT_FALSE(rid.empty());
  wait_share(sender(), "transfer_complete", id, 300s);
  wait_share(receiver(), "transfer_complete", rid, 120s);
  EXPECT_GT(resumed_at(GetParam()), 0u) << log_of(receiver()).substr(0, 20000);
  const auto saved = files_under(save_dir(kReceiver));
  ASSERT_EQ(saved.size(), 2u) << nlohmann::json(saved).dump();
  for (const auto& [name, path] : saved) {
    EXPECT_EQ(path.filename().string().find(".veltrino"), std::string::npos) << name;
    EXPECT_EQ(hash_of(path), expected_hash) << name;
  }
  EXPECT_EQ(count_share(receiver(), "incoming_transfer", ""), 2u);
  for (const auto& [its, which] : {std::pair{first_rid, "the first transfer"},
                                    std::pair{rid, "its resend"},
                                    std::pair{other_rid, "the other device's"}}) {
    const auto row = history_row(receiver(), its);
    EXPECT_EQ(row.value("status", ""), "completed") << which << ": " << row.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, InterruptedResendLan, ::testing::Values(Engine::Quic, Engine::Tcp),
                         [](const auto& info) {
                           return std::string(info.param == Engine::Quic ? "Quic" : "Tcp");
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
