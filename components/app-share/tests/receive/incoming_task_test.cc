// The incoming task of a started module over its real TCP listener: the label an offer
// from loopback is recorded with, and what the listener does with connections that never
// authenticate (at most 64 at a time, each for at most 30 s).
#include "orb/share/receive/incoming_task.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "incoming_rig.h"
#include "orb/log/capture_sink.h"
#include "orb/proto/unique_fd.h"
#include "sql_rows.h"

namespace orb::share {
namespace {

using namespace std::chrono_literals;

class ShareIncomingTest : public testing::IncomingRig {
 protected:
  // A blocking TCP connection from the test to the module's port, sending nothing.
  proto::UniqueFd dial() {
    proto::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(module->bound_port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    return socket;
  }

  // Whether the module has closed its end.
  static bool closed_by_module(const proto::UniqueFd& socket) {
    char byte = 0;
    const ssize_t got = ::recv(socket.get(), &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
};

TEST_F(ShareIncomingTest, AtMost64ConnectionsWaitForAuthenticationEachFor30Seconds) {
  std::vector<proto::UniqueFd> waiting;
  for (int n = 0; n < 64; ++n)
    waiting.push_back(dial());
  auto one_too_many = dial();
  ASSERT_TRUE(pump_until([&] { return closed_by_module(one_too_many); }));
  for (const auto& socket : waiting)
    EXPECT_FALSE(closed_by_module(socket));

  // A connection that goes away gives its place to the next one.
  waiting.front().reset();
  for (int round = 0; round < 200; ++round) {
    context.restart();
    context.run_one_for(std::chrono::milliseconds(1));
  }
  auto next = dial();
  auto again_too_many = dial();
  ASSERT_TRUE(pump_until([&] { return closed_by_module(again_too_many); }));
  EXPECT_FALSE(closed_by_module(next));

  // Nobody authenticates: every connection is closed once its 30 s are over.
  advance(31s);
  EXPECT_TRUE(pump_until([&] {
    for (std::size_t n = 1; n < waiting.size(); ++n)
      if (!closed_by_module(waiting[n])) return false;
    return closed_by_module(next);
  }));

  // The listener still serves a real sender afterwards.
  const auto source = data_dir.path() / "a.txt";
  write_file(source, "after the flood");
  auto sender = send_file(source);
  auto offered = wait_event("incoming_transfer");
  ASSERT_TRUE(offered);
  sender.abort();
}

TEST_F(ShareIncomingTest, AnOfferFromLoopbackIsRecordedAsTheRadioProxy) {
  const auto source = data_dir.path() / "b.txt";
  write_file(source, "x");
  auto sender = send_file(source);
  auto offered = wait_event("incoming_transfer");
  ASSERT_TRUE(offered);
  testing::SqlFile file(data_dir.path() / "share.db");
  const auto rows = file.rows("SELECT transport, status FROM transfer_history WHERE id = '" +
                              id_text(*offered) + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front(), (std::vector<std::string>{"radio-proxy", "pending"}));
  sender.abort();
}

// A peer that proved a key holds a pending offer on the user's screen until the deadline;
// one key gets at most eight of them at once, the ninth connection is refused as soon as
// it has authenticated, and a decision on one of the eight gives its place back.
TEST_F(ShareIncomingTest, OneKeyHoldsAtMostEightConnectionsWaitingForTheUser) {
  log::ScopedCapture capture;
  const auto source = data_dir.path() / "b.txt";
  write_file(source, "x");
  const std::size_t limit = AwaitingAcceptanceLimits{}.per_key;
  std::vector<rt::TaskHandle<testing::SendResult>> senders;
  std::vector<std::string> offered;
  for (std::size_t n = 0; n < limit; ++n) {
    senders.push_back(send_file(source, 41));
    auto event = wait_event("incoming_transfer");
    ASSERT_TRUE(event) << n;
    offered.push_back(id_text(*event));
  }
  const char* refusal =
      "refusing an incoming connection: too many waiting for acceptance from this key";
  senders.push_back(send_file(source, 41));
  ASSERT_TRUE(pump_until([&] { return !capture.find(refusal).empty(); }));
  EXPECT_EQ(capture.find(refusal).front().field("limit"), std::to_string(limit));
  // Another key is not held back by this one.
  senders.push_back(send_file(source, 42));
  ASSERT_TRUE(wait_event("incoming_transfer"));

  // The user rejects one of the first key's offers: that key may offer once more.
  const auto answered = request(R"({"cmd":"reject","transfer_id":")" + offered.front() + "\"}");
  ASSERT_TRUE(std::holds_alternative<proto::ipc_response::Module>(answered)) << offered.front();
  senders.push_back(send_file(source, 41));
  EXPECT_TRUE(wait_event("incoming_transfer"));
  EXPECT_EQ(capture.find(refusal).size(), 1u);
  for (auto& sender : senders)
    sender.abort();
}

}  // namespace
}  // namespace orb::share
