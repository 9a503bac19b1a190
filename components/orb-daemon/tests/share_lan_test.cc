// Files, folders and texts between two real services on the test LAN, driven only by
// the requests a client would send: the receiver's user accepts, rejects or lets an
// offer expire, and both sides' events, history rows and folders are checked as the
// user would see them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "daemon_options.h"
#include "lan_device.h"
#include "orb/identity/identity_store.h"
#include "orb/identity/paired_devices.h"
#include "orb/proto/blake3.h"
#include "share_lan_fixture.h"
#include "support/daemon_process.h"
#include "support/temp_dir.h"
#include "support/test_lan.h"

namespace orb::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(ShareLan, AnAcceptedFileArrivesWholeWithProgressOnBothSidesAndCompletedRows) {
  start_pair();
  const auto source = sender_files() / "photo.raw";
  write_random(source, 5 * 1024 * 1024 + 17, 1);
  const auto id = start_send({{"cmd", "send"}, {"file", source.string()}});
  ASSERT_FALSE(id.empty());

  const auto offer = next_offer();
  const std::string rid = offer.value("transfer_id", "");
  EXPECT_EQ(offer["offer"]["file_name"], "photo.raw");
  EXPECT_EQ(offer["offer"]["file_size"], 5 * 1024 * 1024 + 17);
  EXPECT_EQ(offer["offer"]["sender_device_id"], sender().id);
  const auto accepted =
      share(receiver(), {{"cmd", "accept"}, {"transfer_id", rid}, {"save_path", nullptr}});
  EXPECT_NE(accepted.value("type", ""), "error") << accepted.dump();

  const auto sent = wait_share(sender(), "transfer_complete", id);
  const auto received = wait_share(receiver(), "transfer_complete", rid);
  const auto final_path = save_dir(kReceiver) / "photo.raw";
  EXPECT_EQ(received.value("path", ""), final_path.string()) << received.dump();
  EXPECT_EQ(hash_of(final_path), hash_of(source));
  EXPECT_GT(count_share(sender(), "transfer_progress", id), 0u);
  EXPECT_GT(count_share(receiver(), "transfer_progress", rid), 0u);

  for (auto [device, own] : {std::pair{&sender(), id}, std::pair{&receiver(), rid}}) {
    const auto row = history_row(*device, own);
    EXPECT_EQ(row.value("status", ""), "completed") << row.dump();
    // Both services announce QUIC, so the file travels over it.
    EXPECT_EQ(row.value("transport", ""), "quic") << row.dump();
    EXPECT_EQ(row.value("file_name", ""), "photo.raw");
  }
  EXPECT_EQ(history_row(sender(), id).value("direction", ""), "outgoing");
  EXPECT_EQ(history_row(receiver(), rid).value("direction", ""), "incoming");
  EXPECT_EQ(history_row(receiver(), rid).value("save_path", ""), final_path.string());
}

TEST_F(ShareLan, AFolderOfAThousandFilesKeepsItsTreeAndEveryHash) {
  start_pair();
  const auto root = sender_files() / "album";
  std::uint64_t total = 0;
  for (int n = 0; n < 1000; ++n) {
    const std::uint64_t size = n == 0 ? 0 : n == 1 ? 262145 : static_cast<std::uint64_t>(n * 37);
    write_random(root / ("part" + std::to_string(n % 7)) / ("sub" + std::to_string(n % 3)) /
                     ("file" + std::to_string(n) + ".bin"),
                 size, static_cast<std::uint32_t>(n));
    total += size;
  }
  const auto id = start_send({{"cmd", "send_files"}, {"files", {root.string()}}});
  ASSERT_FALSE(id.empty());
  const auto rid = accept();
  wait_share(receiver(), "transfer_complete", rid, 180s);
  wait_share(sender(), "transfer_complete", id, 60s);

  const auto sent = files_under(root);
  const auto arrived = files_under(save_dir(kReceiver) / "album");
  ASSERT_EQ(arrived.size(), sent.size()) << "arrived under " << save_dir(kReceiver);
  for (const auto& [name, path] : sent) {
    const auto there = arrived.find(name);
    ASSERT_NE(there, arrived.end()) << name;
    EXPECT_EQ(hash_of(there->second), hash_of(path)) << name;
  }
  for (auto [device, own] : {std::pair{&sender(), id}, std::pair{&receiver(), rid}}) {
    const auto row = history_row(*device, own);
    EXPECT_EQ(row.value("status", ""), "completed") << row.dump();
    EXPECT_EQ(row.value("file_name", ""), "1000 files") << row.dump();
    EXPECT_EQ(row.value("file_size", 0ull), total) << row.dump();
  }
}

TEST_F(ShareLan, ATextArrivesAsIncomingTextAndLeavesNoStagedCopy) {
  start_pair();
  const std::string text = "Meeting moved to 15:30 — room Ü2, bring the 📎 slides.\nSecond line.";
  const auto id = start_send({{"cmd", "send_text"}, {"text", text}});
  ASSERT_FALSE(id.empty());
  // A text is shown to the user at once; no accept is needed for it to land.
  std::optional<nlohmann::json> shown;
  ASSERT_TRUE(receiver().wait_for(
      [&](const auto& e) {
        shown = share_event(e, "incoming_text");
        return shown.has_value();
      },
      60s))
      << receiver().daemon.stdout_text();
  EXPECT_EQ(shown->value("text", ""), text);
  EXPECT_EQ(shown->value("sender_name", ""), sender().display_name);
  wait_share(sender(), "transfer_complete", id);

  EXPECT_EQ(history_row(sender(), id).value("status", ""), "completed");
  bool stored = false;
  const auto history = share(receiver(), {{"cmd", "transfer_history"}});
  for (const auto& row : history["transfers"])
    stored = stored || nulls_as_text(row).value("text_content", "") == text;
  EXPECT_TRUE(stored) << history.dump();
  // Nothing of the text stays behind in clear in either service's folders.
  for (std::size_t number : {kSender, kReceiver}) {
    for (const auto& [name, path] : files_under(data_dirs.at(number)->path())) {
      if (path.extension() == ".db" || name.find(".db-") != std::string::npos) continue;
      std::ifstream in(path, std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(content.find("room Ü2"), std::string::npos) << path;
    }
  }
}

TEST_F(ShareLan, ARejectedOfferEndsTheSendAsRejectedAndLeavesNoFile) {
  start_pair();
  const auto source = sender_files() / "report.pdf";
  write_random(source, 300000, 2);
  const auto id = start_send({{"cmd", "send"}, {"file", source.string()}});
  ASSERT_FALSE(id.empty());
  const std::string rid = next_offer().value("transfer_id", "");
  const auto reply = share(receiver(), {{"cmd", "reject"}, {"transfer_id", rid}});
  EXPECT_EQ(reply.value("type", ""), "transfer_started") << reply.dump();

  wait_share(sender(), "transfer_rejected", id);
  EXPECT_EQ(history_row(sender(), id).value("status", ""), "rejected");
  EXPECT_EQ(history_row(receiver(), rid).value("status", ""), "rejected");
  EXPECT_TRUE(files_under(save_dir(kReceiver)).empty());
  const auto again = share(receiver(), {{"cmd", "reject"}, {"transfer_id", rid}});
  EXPECT_EQ(again.value("type", ""), "transfer_started") << again.dump();
}

TEST_F(ShareLan, AnUnansweredOfferIsDeclinedAtTheDeadlineAndALaterAcceptIsRefused) {
  start_pair({{"VELTRINO_TEST_OFFER_DEADLINE_MS", "2000"}});
  const auto source = sender_files() / "late.bin";
  write_random(source, 4096, 3);
  const auto id = start_send({{"cmd", "send"}, {"file", source.string()}});
  ASSERT_FALSE(id.empty());
  const std::string rid = next_offer().value("transfer_id", "");
  wait_share(sender(), "transfer_rejected", id, 30s);

  const auto late = share(receiver(), {{"cmd", "accept"}, {"transfer_id", rid}});
  EXPECT_EQ(late.value("message", ""),
            "transfer " + rid + " was already declined (the offer expired or was rejected)")
      << late.dump();
  const auto log = receiver().daemon.stdout_text();
  std::size_t declines = 0;
  for (auto at = log.find("incoming offer unanswered, declining it"); at != std::string::npos;
       at = log.find("incoming offer unanswered, declining it", at + 1))
    ++declines;
  EXPECT_EQ(declines, 1u) << log;
  EXPECT_TRUE(files_under(save_dir(kReceiver)).empty());
}

// Where an accepted file lands for each save_path the user may give, with a file of the
// user's own already under the offered name in the save folder.
TEST_F(ShareLan, TheSavePathTheUserGivesDecidesWhereTheFileLands) {
  start_pair();
  const auto elsewhere = homes.at(kReceiver)->path() / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* label;
    std::function<nlohmann::json()> save_path;
    std::function<fs::path()> expected;
  };
  const std::vector<Case> cases = {
      {"absent", [] { return nlohmann::json(nullptr); },
       [&] { return save_dir(kReceiver) / "report (1).pdf"; }},
      {"another absolute name", [&] { return nlohmann::json((elsewhere / "mine.pdf").string()); },
       [&] { return elsewhere / "mine.pdf"; }},
      {"a bare name", [] { return nlohmann::json("renamed.pdf"); },
       [&] { return save_dir(kReceiver) / "renamed.pdf"; }},
  };
  std::ofstream(save_dir(kReceiver) / "report.pdf") << "the user's own report";
  for (std::size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(cases[n].label);
    const auto source = sender_files() / ("case" + std::to_string(n)) / "report.pdf";
    write_random(source, 70000 + n, static_cast<std::uint32_t>(10 + n));
    const auto id = start_send({{"cmd", "send"}, {"file", source.string()}});
    ASSERT_FALSE(id.empty());
    const auto rid = accept(cases[n].save_path());
    const auto done = wait_share(receiver(), "transfer_complete", rid);
    const auto expected = cases[n].expected();
    EXPECT_EQ(done.value("path", ""), expected.string()) << done.dump();
    EXPECT_EQ(hash_of(expected), hash_of(source));
    EXPECT_EQ(history_row(receiver(), rid).value("save_path", ""), expected.string());
    wait_share(sender(), "transfer_complete", id);
    // The user's own file is never touched.
    std::ifstream own(save_dir(kReceiver) / "report.pdf");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(own)), {}), "the user's own report");
  }
}

// A clipboard item from another device: this service installs no clipboard receiver, so
// it is turned away before anything of it is stored or shown.
TEST_F(ShareLan, AClipboardItemIsRejectedAndNothingOfItIsStoredOrShown) {
  start_pair();
  const auto source = sender_files() / ".slatebox";
  fs::create_directories(source.parent_path());
  {
    const std::string header = R"({"version":1,"content_type":"text","mime":"text/plain"})";
    const std::string body = "a copied secret";
    std::ofstream out(source, std::ios::binary);
    const char length[4] = {0, 0, 0, static_cast<char>(header.size())};
    out.write(length, 4);
    out << header << body;
  }
  const auto id = start_send({{"cmd", "send"}, {"file", source.string()}});
  ASSERT_FALSE(id.empty());
  wait_share(sender(), "transfer_rejected", id);

  receiver().poll(1s);
  EXPECT_TRUE(receiver().daemon.stdout_text().find(
                  "rejecting paste (non-own device or no PasteReceiver installed)") !=
              std::string::npos);
  for (const auto& event : receiver().events) {
    const bool paste = event.is_object() && event.value("module", "") == "paste";
    EXPECT_FALSE(paste) << event.dump();
    for (const auto* type : {"incoming_transfer", "incoming_text", "transfer_auto_accepted"})
      EXPECT_FALSE(share_event(event, type)) << event.dump();
  }
  EXPECT_TRUE(files_under(save_dir(kReceiver)).empty());
  for (const auto& [name, path] : files_under(data_dirs.at(kReceiver)->path())) {
    EXPECT_EQ(name.find("staging"), std::string::npos) << name;
    EXPECT_EQ(name.find("pastes"), std::string::npos) << name;
  }
  // Clipboard items are no part of either side's transfer history.
  for (auto* device : {&sender(), &receiver()}) {
    const auto history = share(*device, {{"cmd", "transfer_history"}});
    EXPECT_TRUE(history.value("transfers", nlohmann::json::array()).empty()) << history.dump();
  }
}

// Cancelling while bytes flow, from each side, over a link held to a few MiB a second.
TEST_F(ShareLan, ACancelFromEitherSideEndsBothSidesOnceAndLeavesNoFile) {
  start_pair();
  ASSERT_TRUE(lan->run_expecting_success(
      lan->namespace_name(kReceiver),
      {"nft",
       "add table inet slow; add chain inet slow in { type filter hook input priority 0; }; "
       "add rule inet slow in iifname \"lan0\" meta l4proto { tcp, udp } limit rate over 4 "
       "mbytes/second drop"}));
  for (std::size_t canceller : {kSender, kReceiver}) {
    SCOPED_TRACE(canceller == kSender ? "sender cancels" : "receiver cancels");
    const auto source = sender_files() / ("big" + std::to_string(canceller) + ".bin");
    write_random(source, 96 * 1024 * 1024, static_cast<std::uint32_t>(canceller));
    const auto id = start_send({{"cmd", "send"}, {"file", source.string()}});
    ASSERT_FALSE(id.empty());
    const auto rid = accept();
    const auto& own = canceller == kSender ? id : rid;
    ASSERT_TRUE(devices.at(canceller).wait_for([&](const auto& e) {
      const auto progress = share_event(e, "transfer_progress", own);
      return progress && (*progress)["progress"].value("bytes_transferred", 0ull) > 0;
    }));
    const auto reply =
        share(devices.at(canceller), {{"cmd", "cancel_transfer"}, {"transfer_id", own}});
    EXPECT_NE(reply.value("type", ""), "error") << reply.dump();
    // The side that cancels ends cancelled; the other side ends cancelled by its peer
    // when the Cancel frame reaches it. A sender cancelled in the middle of a frame on
    // this slow link can only close the connection, and its receiver then ends failed.
    for (auto [device, its] : {std::pair{&sender(), id}, std::pair{&receiver(), rid}}) {
      const auto failed = wait_share(*device, "transfer_failed", its);
      const auto record = failed.contains("record") ? failed.at("record") : nlohmann::json();
      const std::string code = record.is_object() ? record.value("code", "") : failed.dump();
      if (device == &devices.at(canceller)) {
        EXPECT_EQ(code, "transfer.cancelled") << failed.dump();
      } else if (canceller == kReceiver) {
        EXPECT_EQ(code, "transfer.cancelled_by_peer") << failed.dump();
      } else {
        EXPECT_NE(code, "") << failed.dump();
        EXPECT_NE(code, "transfer.cancelled") << failed.dump();
      }
    }
    // Later events may still be on their way; give them a moment before counting.
    sender().poll(500ms);
    receiver().poll(500ms);
    EXPECT_EQ(count_share(sender(), "transfer_failed", id), 1u);
    EXPECT_EQ(count_share(receiver(), "transfer_failed", rid), 1u);
    EXPECT_EQ(history_row(sender(), id).value("status", ""), "cancelled");
    const std::string received_status = history_row(receiver(), rid).value("status", "");
    if (canceller == kReceiver) {
      EXPECT_EQ(received_status, "cancelled");
    } else {
      EXPECT_TRUE(received_status == "cancelled" || received_status == "failed") << received_status;
    }
    EXPECT_FALSE(fs::exists(save_dir(kReceiver) / source.filename()));
  }
  // No partial is left anywhere under the receiver's folders.
  for (const auto& [name, path] : files_under(homes.at(kReceiver)->path()))
    EXPECT_EQ(name.find("big"), std::string::npos) << name;
}

// A batch of every kind of file between two services that both announce QUIC: each file
// arrives whole over QUIC; the next send to the same device resumes the QUIC session and
// puts its offer in the first flight.
TEST_F(ShareLan, FilesComeOverQuicAndTheNextSendTravelsInTheFirstFlight) {
  start_pair();
  const auto root = sender_files() / "mixed";
  write_random(root / "empty.bin", 0, 1);
  write_random(root / "one.bin", 1, 2);
  {
    fs::create_directories(root);
    std::ofstream text(root / "notes.txt");
    for (int line = 0; line < 20000; ++line) text << "line " << line << " of a compressible text\n";
  }
  write_random(root / "random.bin", 3 * 1024 * 1024 + 11, 3);
  for (int n = 0; n < 15; ++n) write_random(root / "set" / ("f" + std::to_string(n)), 70000 + n, 10 + n);
  write_random(root / "large.bin", 200 * 1024 * 1024 + 5, 4);
  const auto id = start_send({{"cmd", "send_files"}, {"files", {root.string()}}});
  ASSERT_FALSE(id.empty());
  const auto rid = accept();
  wait_share(receiver(), "transfer_complete", rid, 300s);
  wait_share(sender(), "transfer_complete", id, 60s);
  const auto sent = files_under(root);
  const auto arrived = files_under(save_dir(kReceiver) / "mixed");
  ASSERT_EQ(arrived.size(), sent.size());
  for (const auto& [name, path] : sent) {
    const auto there = arrived.find(name);
    ASSERT_NE(there, arrived.end()) << name;
    EXPECT_EQ(hash_of(there->second), hash_of(path)) << name;
  }
  EXPECT_EQ(history_row(sender(), id).value("status", ""), "completed");
  // A batch's outgoing row names no transport (the service keeps speed figures for single
  // files only); the receiver's row names the one the batch arrived over.
  const auto received_row = history_row(receiver(), rid);
  EXPECT_EQ(received_row.value("status", ""), "completed") << received_row.dump();
  EXPECT_EQ(received_row.value("transport", ""), "quic") << received_row.dump();

  const auto again = sender_files() / "again.bin";
  write_random(again, 100000, 5);
  const auto second = start_send({{"cmd", "send"}, {"file", again.string()}});
  const auto second_rid = accept();
  wait_share(receiver(), "transfer_complete", second_rid);
  wait_share(sender(), "transfer_complete", second);
  EXPECT_EQ(hash_of(save_dir(kReceiver) / "again.bin"), hash_of(again));
  EXPECT_NE(sender().daemon.stdout_text().find(
                "QUIC dial resuming a session; the offer travels in the first flight"),
            std::string::npos);
  EXPECT_EQ(history_row(sender(), second).value("transport", ""), "quic");
}

// The sender holds a pairing with the receiver under a key the receiver does not prove:
// the send starts and fails before any offer reaches the receiver. Both services announce
// QUIC, whose dial pins the paired key, so the TLS handshake itself refuses the responder.
TEST_F(ShareLan, APairingWithAnotherKeyThanTheResponderProvesFailsBeforeAnyOffer) {
  start_pair();
  {
    auto store = identity::identity_store_open(data_dirs.at(kSender)->path() / "identity.db");
    ASSERT_TRUE(store) << store.error().display();
    const std::vector<std::uint8_t> other_key(32, 0x5a);
    ASSERT_TRUE(identity::identity_store_upsert_paired_device(*store, receiver().id, other_key));
  }
  const auto source = sender_files() / "private.txt";
  write_random(source, 1000, 4);
  const auto id = start_send({{"cmd", "send"}, {"file", source.string()}});
  ASSERT_FALSE(id.empty());
  const auto failed = wait_share(sender(), "transfer_failed", id);
  ASSERT_TRUE(failed["record"].is_object()) << failed.dump();
  EXPECT_EQ(failed["record"].value("code", ""), "connect.quic_failed") << failed.dump();
  EXPECT_NE(failed["record"].dump().find("the TLS handshake failed"), std::string::npos)
      << failed.dump();
  receiver().poll(1s);
  EXPECT_EQ(count_share(receiver(), "incoming_transfer", {}), 0u);
  EXPECT_TRUE(files_under(save_dir(kReceiver)).empty());
}

// A third device holds many connections to the receiver's transfer port that never
// authenticate, and sends junk on others: the receiver keeps answering its client and a
// real transfer still arrives whole.
TEST_F(ShareLan, StalledAndJunkConnectionsDoNotStopARealTransfer) {
  make_lan(3);
  start(kSender);
  start(kReceiver);
  ASSERT_TRUE(sees(sender(), receiver().id));
  ASSERT_TRUE(sees(receiver(), sender().id));
  std::uint16_t port = 0;
  for (const auto& device : sender().snapshot_devices()) {
    if (device.value("id", "") != receiver().id) continue;
    const std::string first = device["addresses"][0];
    port = static_cast<std::uint16_t>(std::stoi(first.substr(first.rfind(':') + 1)));
  }
  ASSERT_NE(port, 0);

  std::vector<int> held;
  const std::string address = lan->ipv4_address(kReceiver);
  auto open_connection = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  ASSERT_TRUE(lan->in_device(3, [&] {
    for (int n = 0; n < 80; ++n) {
      const int fd = open_connection();
      if (fd >= 0) held.push_back(fd);
    }
    // Junk: a huge frame length, random bytes, a frame cut short.
    for (const std::string junk : {std::string("\xff\xff\xff\xff", 4), std::string(5000, 'x'),
                                   std::string("\x00\x00\x10\x00\x01", 5)}) {
      const int fd = open_connection();
      if (fd < 0) continue;
      (void)::write(fd, junk.data(), junk.size());
      held.push_back(fd);
    }
  }));
  EXPECT_GE(held.size(), 64u);

  // The service still answers its client while the port is crowded.
  const auto answered = receiver().request(R"({"cmd":"get_snapshot"})");
  EXPECT_TRUE(answered.contains("snapshot")) << answered.dump();
  // None of those connections may hold its place for long: every one is closed by the
  // receiver within the handshake limit.
  const auto deadline = std::chrono::steady_clock::now() + 45s;
  std::size_t closed = 0;
  for (const int fd : held) {
    for (;;) {
      pollfd ready{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      char byte;
      const ssize_t got = ::read(fd, &byte, 1);
      if (got <= 0) {
        ++closed;
        break;
      }
    }
  }
  EXPECT_EQ(closed, held.size());

  const auto source = sender_files() / "through.bin";
  write_random(source, 3 * 1024 * 1024, 5);
  const auto id = start_send({{"cmd", "send"}, {"file", source.string()}});
  ASSERT_FALSE(id.empty());
  const auto rid = accept();
  wait_share(receiver(), "transfer_complete", rid);
  EXPECT_EQ(hash_of(save_dir(kReceiver) / "through.bin"), hash_of(source));
  for (const int fd : held)
    ::close(fd);
}

}  // namespace
}  // namespace orb::daemon
