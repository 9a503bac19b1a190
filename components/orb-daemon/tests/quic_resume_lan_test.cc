// QUIC batches between two services on the test LAN when things go wrong on the way: a
// link that goes dead for longer than the connection's idle limit, a sender killed and
// started again, a receiver restarted under a session ticket it can no longer read. A
// batch must then continue from what the receiver already holds, and only the rest may
// cross the wire. The checks read what the services print, the receiver's resume rows
// and a byte counter on the receiver's link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "share_lan_fixture.h"
#include "support/delay_line.h"

namespace orb::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Everything that enters the receiver's link beyond 8 MB/s is dropped, so a transfer
// takes seconds and the test can act in the middle of it; what passes is counted (the
// mDNS port aside).
constexpr const char* kPacedLink =
    "add table inet pace; "
    "add chain inet pace in { type filter hook input priority 0; }; "
    "add rule inet pace in iifname \"lan0\" udp dport != 5353 limit rate over 8 mbytes/second "
    "drop; "
    "add rule inet pace in iifname \"lan0\" udp dport != 5353 counter";
// The receiver's link dead both ways, ahead of the pace table, so nothing is counted.
constexpr const char* kCutLink =
    "add table inet cut; "
    "add chain inet cut in { type filter hook input priority -10; }; "
    "add rule inet cut in iifname \"lan0\" drop; "
    "add chain inet cut out { type filter hook output priority -10; }; "
    "add rule inet cut out oifname \"lan0\" drop";
constexpr const char* kRestoreLink = "delete table inet cut";

// What the sender prints about its QUIC dials and file streams at debug level.
const test::EnvChanges kSenderDebugLog = {
    {"VELTRINO_LOG", "info,orb_mesh::connection::quic=debug,app_share::core::quic_adapter=debug"}};

// One console line of a service: "<time> <LEVEL> <target>: <message> name=value ...".
struct LogLine {
  std::string text;

  // The value of field `name`, unquoted; empty when the line has none.
  std::string field(std::string_view name) const {
    const std::string key = " " + std::string(name) + "=";
    const auto at = text.find(key);
    if (at == std::string::npos) return {};
    std::size_t pos = at + key.size();
    if (pos < text.size() && text[pos] == '"') {
      std::string value;
      for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
        if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
        value += text[pos];
      }
      return value;
    }
    const auto end = text.find(' ', pos);
    return text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  }
  std::uint64_t number(std::string_view name) const {
    const std::string value = field(name);
    return value.empty() ? 0 : std::stoull(value);
  }
};

// The lines of `log` whose message is `message`, in order.
std::vector<LogLine> lines_with(const std::string& log, std::string_view message) {
  std::vector<LogLine> found;
  const std::string marker = ": " + std::string(message);
  std::size_t start = 0;
  while (start < log.size()) {
    auto end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    const auto at = line.find(marker);
    if (at != std::string_view::npos) {
      const auto after = at + marker.size();
      if (after == line.size() || line[after] == ' ') found.push_back({std::string(line)});
    }
    start = end + 1;
  }
  return found;
}

std::vector<LogLine> lines_with(const std::vector<LogLine>& lines, std::string_view field,
                                std::string_view value) {
  std::vector<LogLine> found;
  for (const auto& line : lines) {
    if (line.field(field) == value) found.push_back(line);
  }
  return found;
}

// One row of a service's resume-state database.
struct ResumeRow {
  std::string transfer_id;
  std::string file_key;
  std::uint64_t file_size = 0;
  std::uint64_t bytes_confirmed = 0;
  std::string file_path;
};

std::vector<ResumeRow> resume_rows(const fs::path& data_dir) {
  std::vector<ResumeRow> rows;
  const auto read = read_resume_state(
      data_dir,
      "SELECT transfer_id, file_key, file_size, bytes_confirmed, file_path FROM "
      "transfer_state_v9 ORDER BY file_key");
  if (!read) {
    ADD_FAILURE() << read.error();
    return rows;
  }
  for (const auto& row : *read)
    rows.push_back({row[0], row[1], std::stoull(row[2]), std::stoull(row[3]), row[4]});
  return rows;
}

std::optional<ResumeRow> row_of(const std::vector<ResumeRow>& rows, const std::string& file_key) {
  for (const auto& row : rows) {
    if (row.file_key == file_key) return row;
  }
  return std::nullopt;
}

std::string rows_text(const std::vector<ResumeRow>& rows) {
  std::string text;
  for (const auto& row : rows) {
    text += row.transfer_id + " " + row.file_key + " " + std::to_string(row.bytes_confirmed) + "/" +
            std::to_string(row.file_size) + " " + row.file_path + "\n";
  }
  return text.empty() ? "no rows" : text;
}

class QuicResumeLan : public ShareLan {
 protected:
  // What the device's service printed so far.
  static std::string log_of(LanDevice& device) {
    return device.daemon.stdout_text() + device.daemon.stderr_text();
  }

  // Polls the device (keeping its events) until its log holds `count` lines of `message`.
  bool wait_log(LanDevice& device, std::string_view message, std::size_t count = 1,
                std::chrono::milliseconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (lines_with(log_of(device), message).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      device.poll(200ms);
    }
    return true;
  }

  void nft(std::size_t device, const std::string& script) {
    ASSERT_TRUE(lan->run_expecting_success(lan->namespace_name(device), {"nft", script}));
  }

  // The bytes the pace table let into the receiver's link so far.
  std::uint64_t counted_bytes() {
    const auto listed = lan->run_expecting_success(lan->namespace_name(kReceiver),
                                                   {"nft", "list chain inet pace in"});
    EXPECT_TRUE(listed) << listed.error();
    if (!listed) return 0;
    // "... counter packets <n> bytes <m>"
    const std::string marker = "counter packets ";
    const auto at = listed->find(marker);
    const auto bytes = at == std::string::npos ? at : listed->find(" bytes ", at + marker.size());
    if (bytes == std::string::npos) {
      ADD_FAILURE() << "no counter in " << *listed;
      return 0;
    }
    return std::stoull(listed->substr(bytes + 7));
  }

  // The newest receive progress of `id` on the device: bytes so far, or 0.
  static std::uint64_t progress_bytes(const nlohmann::json& event, const std::string& id) {
    const auto progress = share_event(event, "transfer_progress", id);
    if (!progress || !(*progress)["progress"].is_object()) return 0;
    return (*progress)["progress"].value("bytes_transferred", 0ull);
  }

  // Waits until the receiver wrote at least `bytes` of transfer `rid`.
  void wait_received(
      const std::string& rid, std::uint64_t bytes,
      const std::function<bool()>& also = [] { return true; }) {
    std::uint64_t seen = 0;
    const bool reached = receiver().wait_for(
        [&](const auto& e) {
          seen = std::max(seen, progress_bytes(e, rid));
          return seen >= bytes && also();
        },
        300s);
    ASSERT_TRUE(reached) << "the receiver wrote " << seen << " of the " << bytes
                         << " bytes waited for\n"
                         << log_of(receiver()).substr(0, 20000);
  }

  // Waits for an event that satisfies `done` among those the device receives from the
  // `seen`-th on.
  static bool wait_event_from(LanDevice& device, std::size_t seen,
                              const std::function<bool(const nlohmann::json&)>& done,
                              std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (; seen < device.events.size(); ++seen) {
        if (done(device.events[seen])) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      device.poll(200ms);
    }
  }

  // The port the sender reaches the receiver's transfer endpoint on.
  std::string receiver_port() {
    for (const auto& device : sender().snapshot_devices()) {
      if (device.value("id", "") != receiver().id) continue;
      for (const auto& address : device["addresses"]) {
        const std::string text = address;
        return text.substr(text.rfind(':') + 1);
      }
    }
    return {};
  }
};

// The link dies for longer than the QUIC idle limit while the second of two files is
// half across. The send task reconnects under the same transfer id; the receiver proposes
// the whole first file and the confirmed prefix of the second, so the first is neither
// sent nor written again and only the second's rest crosses the wire. The lost link, not
// being a cancel, leaves the receiver's rows in place for that resume.
TEST_F(QuicResumeLan, AnInterruptedBatchResumesAtTheConfirmedByteAfterTheLinkComesBack) {
  start_pair();
  nft(kReceiver, kPacedLink);
  // The first file ends well before the second is half across, as both stream side by side.
  const std::uint64_t first_size = 16 * kMiB + 3;
  const std::uint64_t second_size = 48 * kMiB + 5;
  const auto first = sender_files() / "first.bin";
  const auto second = sender_files() / "second.bin";
  write_random(first, first_size, 21);
  write_random(second, second_size, 22);
  const auto id = start_send({{"cmd", "send_files"}, {"files", {first.string(), second.string()}}});
  ASSERT_FALSE(id.empty());
  const auto rid = accept();
  const auto placed_first = save_dir(kReceiver) / "first.bin";
  wait_received(rid, first_size + second_size / 2, [&] {
    std::error_code error;
    return fs::file_size(placed_first, error) == first_size;
  });
  if (HasFatalFailure()) return;

  nft(kReceiver, kCutLink);
  struct stat before {};
  ASSERT_EQ(::stat(placed_first.c_str(), &before), 0);
  // Dead until both ends gave the connection up.
  ASSERT_TRUE(wait_log(sender(), "QUIC batch interrupted — pausing to reconnect and resume"))
      << log_of(sender());
  const auto lost = wait_share(receiver(), "transfer_failed", rid, 120s);
  // A lost link, not a cancel.
  EXPECT_NE(lost.dump().find("\"record\""), std::string::npos) << lost.dump();
  EXPECT_EQ(lost.dump().find("transfer.cancelled"), std::string::npos) << lost.dump();

  // The lost link kept both rows: the first file whole, the second at its last confirmation.
  const auto rows = resume_rows(data_dirs.at(kReceiver)->path());
  const auto first_row = row_of(rows, "first.bin");
  const auto second_row = row_of(rows, "second.bin");
  ASSERT_TRUE(first_row && second_row) << rows_text(rows);
  EXPECT_EQ(first_row->bytes_confirmed, first_size) << rows_text(rows);
  EXPECT_EQ(first_row->file_path, placed_first.string()) << rows_text(rows);
  const std::uint64_t confirmed = second_row->bytes_confirmed;
  EXPECT_GE(confirmed, second_size / 2) << rows_text(rows);
  EXPECT_LT(confirmed, second_size) << rows_text(rows);

  const std::uint64_t counted_before = counted_bytes();
  nft(kReceiver, kRestoreLink);
  wait_share(receiver(), "transfer_complete", rid, 240s);
  wait_share(sender(), "transfer_complete", id, 60s);

  EXPECT_EQ(hash_of(placed_first), hash_of(first));
  EXPECT_EQ(hash_of(save_dir(kReceiver) / "second.bin"), hash_of(second));
  EXPECT_EQ(files_under(save_dir(kReceiver)).size(), 2u);
  struct stat after {};
  ASSERT_EQ(::stat(placed_first.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the first file was stored again";
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // The same transfer offered twice, and resumed in both files.
  const auto receiver_log = log_of(receiver());
  EXPECT_EQ(
      lines_with(lines_with(receiver_log, "received QUIC transfer manifest"), "transfer_id", id)
          .size(),
      2u)
      << receiver_log;
  const auto resumed_at_receiver = lines_with(receiver_log, "resuming a file into its partial");
  const auto first_resumed = lines_with(resumed_at_receiver, "file", "first.bin");
  const auto second_resumed = lines_with(resumed_at_receiver, "file", "second.bin");
  ASSERT_EQ(first_resumed.size(), 1u) << receiver_log;
  ASSERT_EQ(second_resumed.size(), 1u) << receiver_log;
  EXPECT_EQ(first_resumed[0].number("resume_offset"), first_size);
  EXPECT_EQ(second_resumed[0].number("resume_offset"), confirmed);
  const auto resumed_at_sender =
      lines_with(log_of(sender()), "resuming a file from the receiver's checkpoint");
  const auto first_sent = lines_with(resumed_at_sender, "file", "first.bin");
  const auto second_sent = lines_with(resumed_at_sender, "file", "second.bin");
  ASSERT_EQ(first_sent.size(), 1u) << log_of(sender());
  ASSERT_EQ(second_sent.size(), 1u) << log_of(sender());
  EXPECT_EQ(first_sent[0].number("remaining"), 0u);
  EXPECT_EQ(second_sent[0].number("resume_offset"), confirmed);
  EXPECT_EQ(second_sent[0].number("remaining"), second_size - confirmed);

  // Only the second file's rest came in after the link was back, with the packets'
  // own overhead: a first file sent again, or the second from its start, would add
  // at least 32 MiB.
  const std::uint64_t rest = second_size - confirmed;
  const std::uint64_t counted_after = counted_bytes() - counted_before;
  EXPECT_GE(counted_after, rest);
  EXPECT_LT(counted_after, rest + rest / 10 + 4 * kMiB);

  EXPECT_EQ(history_row(sender(), id).value("status", ""), "completed");
  EXPECT_EQ(history_row(receiver(), rid).value("status", ""), "completed");
  EXPECT_EQ(count_share(sender(), "transfer_failed", id), 0u);
  // A completed batch leaves no rows behind; their deletion is queued, so give it time.
  std::vector<ResumeRow> left;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    left = resume_rows(data_dirs.at(kReceiver)->path());
    if (left.empty()) break;
    receiver().poll(200ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(left.empty()) << rows_text(left);
}

// A sender killed in the middle of a file and started again on the same data sends the
// file once more; the receiver proposes its partial. Unchanged, the file continues from
// the receiver's last confirmation. With one byte of that prefix changed at the source,
// the sender declines and the whole new file comes.
class QuicResumeLanRestartedSender : public QuicResumeLan,
                                     public ::testing::WithParamInterface<bool> {};

TEST_P(QuicResumeLanRestartedSender, SendsTheRestOfThePartialOnlyWhenItsPrefixStillMatches) {
  const bool changed = GetParam();
  start_pair();
  nft(kReceiver, kPacedLink);
  const std::uint64_t size = 48 * kMiB + 7;
  const auto source = sender_files() / "video.bin";
  write_random(source, size, 31);
  const auto first_id = start_send({{"cmd", "send"}, {"file", source.string()}});
  ASSERT_FALSE(first_id.empty());
  const auto first_rid = accept();
  wait_received(first_rid, size / 3);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(sender().daemon.send_signal(SIGKILL));
  ASSERT_TRUE(sender().daemon.wait_exit(30s));
  // The receiver notices only by the silence; its partial and row stay for a resume.
  wait_share(receiver(), "transfer_failed", first_rid, 120s);
  const auto rows = resume_rows(data_dirs.at(kReceiver)->path());
  const auto row = row_of(rows, "video.bin");
  ASSERT_TRUE(row) << rows_text(rows);
  const std::uint64_t confirmed = row->bytes_confirmed;
  ASSERT_GT(confirmed, 0u);
  ASSERT_LT(confirmed, size);
  if (changed) {
    std::fstream file(source, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(confirmed / 2));
    const char byte = static_cast<char>(file.get());
    file.seekp(static_cast<std::streamoff>(confirmed / 2));
    file.put(static_cast<char>(byte ^ 0x01));
  }

  start(kSender);
  ASSERT_TRUE(sees(sender(), receiver().id)) << log_of(sender());
  const std::uint64_t counted_before = counted_bytes();
  const auto id = start_send({{"cmd", "send"}, {"file", source.string()}});
  ASSERT_FALSE(id.empty());
  // The same files from the same key continue the accepted transfer: no second question.
  std::optional<nlohmann::json> resumed_offer;
  ASSERT_TRUE(receiver().wait_for(
      [&](const auto& e) {
        resumed_offer = share_event(e, "transfer_auto_accepted");
        return resumed_offer && resumed_offer->value("transfer_id", "") != first_rid;
      },
      120s))
      << log_of(receiver());
  const std::string rid = resumed_offer->value("transfer_id", "");
  EXPECT_EQ(count_share(receiver(), "incoming_transfer", ""), 1u);
  wait_share(receiver(), "transfer_complete", rid, 240s);
  wait_share(sender(), "transfer_complete", id, 60s);
  const std::uint64_t counted = counted_bytes() - counted_before;

  const auto placed = save_dir(kReceiver) / "video.bin";
  EXPECT_EQ(hash_of(placed), hash_of(source));
  EXPECT_EQ(files_under(save_dir(kReceiver)).size(), 1u);
  const auto sender_log = log_of(sender());
  const auto proposed = lines_with(log_of(receiver()), "resuming a file into its partial");
  if (!changed) {
    const auto resumed = lines_with(sender_log, "resuming a file from the receiver's checkpoint");
    ASSERT_EQ(resumed.size(), 1u) << sender_log;
    EXPECT_EQ(resumed[0].number("resume_offset"), confirmed);
    EXPECT_EQ(resumed[0].number("remaining"), size - confirmed);
    ASSERT_EQ(proposed.size(), 1u) << log_of(receiver());
    EXPECT_EQ(proposed[0].number("resume_offset"), confirmed);
    EXPECT_GE(counted, size - confirmed);
    EXPECT_LT(counted, (size - confirmed) + (size - confirmed) / 10 + 4 * kMiB);
  } else {
    const auto declined =
        lines_with(sender_log, "declining resume — the peer's partial is not this file");
    ASSERT_EQ(declined.size(), 1u) << sender_log;
    EXPECT_EQ(declined[0].number("requested_offset"), confirmed);
    EXPECT_TRUE(lines_with(sender_log, "resuming a file from the receiver's checkpoint").empty());
    EXPECT_TRUE(proposed.empty()) << log_of(receiver());
    EXPECT_GE(counted, size);
  }
  EXPECT_EQ(history_row(receiver(), rid).value("status", ""), "completed");
  EXPECT_EQ(history_row(sender(), id).value("status", ""), "completed");
}

INSTANTIATE_TEST_SUITE_P(Source, QuicResumeLanRestartedSender, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Changed" : "Unchanged"; });

// The receiver restarts on the same port with a new session-ticket key. Over a slow link
// the sender's next dial resumes its old session and puts the offer in the first flight,
// which the receiver refuses; the offer goes again at 1-RTT, reaches the user once and
// the file arrives.
TEST_F(QuicResumeLan, AFirstFlightRefusedAfterAReceiverRestartIsOfferedAgainAndCompletes) {
  start_pair({}, kSenderDebugLog);
  const auto warm_up = sender_files() / "warm-up.txt";
  write_random(warm_up, 200000, 41);
  const auto warm_id = start_send({{"cmd", "send"}, {"file", warm_up.string()}});
  const auto warm_rid = accept();
  wait_share(receiver(), "transfer_complete", warm_rid);
  wait_share(sender(), "transfer_complete", warm_id);

  // The port stays: the service is started again with no other port to take.
  const std::string port = receiver_port();
  ASSERT_FALSE(port.empty());
  const auto range = lan->run_expecting_success(lan->namespace_name(kReceiver),
                                                {"sysctl", "-n", "net.ipv4.ip_local_port_range"});
  ASSERT_TRUE(range) << range.error();
  std::string original = *range;
  for (auto& c : original)
    if (c == '\t' || c == '\n') c = ' ';
  ASSERT_TRUE(lan->run_expecting_success(
      lan->namespace_name(kReceiver),
      {"sysctl", "-w", "net.ipv4.ip_local_port_range=" + port + " " + port}));
  sender().poll(10ms);
  const std::size_t sender_seen = sender().events.size();
  ASSERT_TRUE(receiver().daemon.send_signal(SIGTERM));
  ASSERT_TRUE(receiver().daemon.wait_exit(60s)) << receiver().daemon.diagnostics();
  taken_offers.clear();
  start(kReceiver);
  ASSERT_TRUE(
      lan->run_expecting_success(lan->namespace_name(kReceiver),
                                 {"sysctl", "-w", "net.ipv4.ip_local_port_range=" + original}));
  // The sender forgot the receiver when it said goodbye; it must have found it again.
  ASSERT_TRUE(wait_event_from(sender(), sender_seen, [&](const auto& e) {
    return is_device_event(e, "device_found", receiver().id);
  })) << log_of(sender());
  ASSERT_EQ(receiver_port(), port);
  // A slow link, so that the handshake is still under way when the offer is ready and
  // the offer really goes in the first flight.
  auto delay = test::DelayLine::insert(*lan, kReceiver, 250ms);
  ASSERT_TRUE(delay) << delay.error();

  const std::string dials_before = log_of(sender());
  const std::size_t resumed_before =
      lines_with(dials_before,
                 "QUIC dial resuming a session; the offer travels in the first flight")
          .size();
  const auto source = sender_files() / "after-restart.bin";
  write_random(source, 300000, 42);
  const auto id = start_send({{"cmd", "send"}, {"file", source.string()}});
  ASSERT_FALSE(id.empty());
  const auto rid = accept();
  wait_share(receiver(), "transfer_complete", rid);
  wait_share(sender(), "transfer_complete", id);
  EXPECT_EQ(hash_of(save_dir(kReceiver) / "after-restart.bin"), hash_of(source));

  const auto sender_log = log_of(sender());
  EXPECT_EQ(
      lines_with(sender_log, "QUIC dial resuming a session; the offer travels in the first flight")
          .size(),
      resumed_before + 1)
      << sender_log;
  const auto confirmed = lines_with(sender_log, "QUIC peer authenticated (dialed with 0-RTT)");
  ASSERT_FALSE(confirmed.empty()) << sender_log;
  EXPECT_EQ(confirmed.back().field("early_data"), "Rejected") << confirmed.back().text;
  EXPECT_EQ(
      lines_with(lines_with(sender_log,
                            "the peer refused our 0-RTT flight; re-sending the offer at 1-RTT"),
                 "transfer_id", id)
          .size(),
      1u)
      << sender_log;
  // The refused flight never reached the receiver: it saw one offer on one stream.
  receiver().poll(500ms);
  EXPECT_EQ(count_share(receiver(), "incoming_transfer", rid), 1u);
  EXPECT_TRUE(
      lines_with(log_of(receiver()), "sender re-offered on a fresh control stream; rebinding to it")
          .empty())
      << log_of(receiver());
  EXPECT_EQ(history_row(sender(), id).value("transport", ""), "quic");
}

// Twenty files of every kind in one batch over QUIC: each arrives whole, the files are
// started in the order of the list, and never more than 8 file streams run at once.
TEST_F(QuicResumeLan, TwentyFilesStreamInListOrderAtMostEightAtOnce) {
  start_pair({}, kSenderDebugLog);
  const auto root = sender_files() / "twenty";
  std::vector<fs::path> files = {root / "00-empty.bin", root / "01-one.bin", root / "02-notes.txt",
                                 root / "03-large.bin", root / "04-random.bin"};
  write_random(files[0], 0, 1);
  write_random(files[1], 1, 2);
  {
    std::ofstream text(files[2]);
    for (int line = 0; line < 20000; ++line)
      text << "line " << line << " of a compressible text\n";
  }
  write_random(files[3], 300 * kMiB + 9, 3);
  write_random(files[4], 3 * kMiB + 11, 4);
  for (int n = 5; n < 20; ++n) {
    files.push_back(root / ("set-" + std::to_string(n) + ".bin"));
    write_random(files.back(), 70000 + static_cast<std::uint64_t>(n),
                 static_cast<std::uint32_t>(n));
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& file : files)
    list.push_back(file.string());
  const auto id = start_send({{"cmd", "send_files"}, {"files", list}});
  ASSERT_FALSE(id.empty());
  const auto rid = accept();
  wait_share(receiver(), "transfer_complete", rid, 280s);
  wait_share(sender(), "transfer_complete", id, 60s);

  for (const auto& file : files) {
    EXPECT_EQ(hash_of(save_dir(kReceiver) / file.filename()), hash_of(file)) << file.filename();
  }
  const auto row = history_row(receiver(), rid);
  EXPECT_EQ(row.value("status", ""), "completed") << row.dump();
  EXPECT_EQ(row.value("transport", ""), "quic") << row.dump();

  // Starts and ends as the sender's batch task saw them, in its order.
  const auto sender_log = log_of(sender());
  std::vector<std::string> started;
  std::size_t running = 0;
  std::size_t most = 0;
  std::size_t ended = 0;
  std::size_t start = 0;
  while (start < sender_log.size()) {
    auto end = sender_log.find('\n', start);
    if (end == std::string::npos) end = sender_log.size();
    const LogLine line{sender_log.substr(start, end - start)};
    start = end + 1;
    if (line.text.find(": file stream send started ") != std::string::npos) {
      started.push_back(line.field("file"));
      EXPECT_EQ(line.number("file_index"), started.size() - 1) << line.text;
      most = std::max(most, ++running);
    } else if (line.text.find(": file stream send ended ") != std::string::npos) {
      EXPECT_EQ(line.field("sent"), "true") << line.text;
      ASSERT_GT(running, 0u) << line.text;
      --running;
      ++ended;
    }
  }
  ASSERT_EQ(started.size(), files.size()) << sender_log.substr(0, 20000);
  for (std::size_t n = 0; n < files.size(); ++n)
    EXPECT_EQ(started[n], files[n].filename().string()) << n;
  EXPECT_EQ(ended, files.size());
  EXPECT_EQ(most, 8u);
}

}  // namespace
}  // namespace orb::daemon
