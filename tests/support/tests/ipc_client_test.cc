/*
 * Drives an IpcClient against a Unix socket whose server end the test holds itself. The fixture
 * connects a client and accepts it, then each test writes bytes on one end and checks what comes
 * out of the other. Because there is a single thread, whatever a read is meant to find must be
 * written before the read is called. The last test stands outside the fixture, since it is about
 * connections that never come about.
 */
#include "support/ipc_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "orb/proto/unique_fd.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace orb::test {
namespace {

using orb::proto::UniqueFd;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// For waits that are meant to run out, so it is the time such a test costs. The timeout test
// expects "20 ms" in its error text and has to change with this value.
constexpr std::chrono::milliseconds kShort{20};

// A listener in a temp folder and the server end of one accepted client.
// Everything runs on the test's thread: a Unix connect completes before
// accept, and the server side writes directly.
class IpcClientTest : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so the tests can use client_ and
  // server_ without checking them again.
  void SetUp() override {
    path_ = folder_ / "orb-daemon-test";
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_.get(), 4), 0);
    auto client = IpcClient::connect(path_);
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(*client);
    server_ = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server_);
  }

  // Comparing the count makes a partial write a failure. MSG_NOSIGNAL turns a write to a closed
  // client into an error, where SIGPIPE would end the whole test program.
  void server_writes(std::string_view bytes) {
    ASSERT_EQ(::send(server_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // Takes what has already arrived and doesn't wait, so it must follow a finished send. Nothing
  // pending, a closed peer and an error all give an empty string.
  std::string server_reads() {
    char buffer[4096];
    const ssize_t got = ::recv(server_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }

  // Declared first and so destroyed last, after the descriptors and the client that use the socket
  // inside it.
  TempDir folder_;
  fs::path path_;
  UniqueFd listener_;
  UniqueFd server_;
  IpcClient client_;
};

TEST_F(IpcClientTest, SendsLinesAndRawBytesExactly) {
  ASSERT_TRUE(client_.send_line(R"({"kind":"request"})"));
  EXPECT_EQ(server_reads(), "{\"kind\":\"request\"}\n");
  // The length is given because the text contains a zero byte, which would otherwise end it: 4 + 1
  // + 1 + 4 = 10 bytes.
  ASSERT_TRUE(client_.send_raw(std::string_view("half\xff\0line", 10)));
  EXPECT_EQ(server_reads(), std::string("half\xff\0line", 10));
}

TEST_F(IpcClientTest, LineSplitAcrossWritesComesBackWhole) {
  server_writes("{\"a\":");
  // Running out of time must not lose the half line: its bytes stay with the client and join the
  // next write to form {"a":1}. The line ending, here \r\n, is not part of the result.
  EXPECT_EQ(client_.read_line(kShort), std::nullopt);
  EXPECT_FALSE(client_.at_end());
  server_writes("1}\r\nsecond\n");
  EXPECT_EQ(client_.read_line(), "{\"a\":1}");
  EXPECT_EQ(client_.read_line(), "second");
}

TEST_F(IpcClientTest, ResponseIsFoundPastEventsAndOtherLines) {
  // Three lines come before the response: an event, text that isn't JSON, and an object whose kind
  // is a number. They must end up in skipped, in order, without causing an error.
  server_writes(
      "{\"kind\":\"event\",\"event\":{\"type\":\"resync\"}}\n"
      "not json\n"
      "{\"kind\":7}\n"
      "{\"kind\":\"response\",\"id\":\"1\",\"ok\":true}\n"
      "{\"kind\":\"event\"}\n");
  auto response = client_.read_response();
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->line, R"({"kind":"response","id":"1","ok":true})");
  EXPECT_EQ(response->json.at("ok"), true);
  EXPECT_THAT(response->skipped, ElementsAre(R"({"kind":"event","event":{"type":"resync"}})",
                                             "not json", R"({"kind":7})"));
  // What came after the response is still there.
  EXPECT_EQ(client_.read_line(), R"({"kind":"event"})");
}

TEST_F(IpcClientTest, RequestSendsThenReadsTheResponse) {
  // The answer is written before the question, because request blocks until it has a response and
  // no other thread could send one.
  server_writes("{\"kind\":\"response\",\"id\":\"7\"}\n");
  auto response = client_.request(R"({"kind":"request","id":"7"})");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->json.at("id"), "7");
  EXPECT_EQ(server_reads(), "{\"kind\":\"request\",\"id\":\"7\"}\n");
}

TEST_F(IpcClientTest, MissingResponseIsAnErrorNamingWhy) {
  // An event alone doesn't count as a response, so the first read runs into its limit. After the
  // server end is closed, the same call must name the closed stream instead of a timeout.
  server_writes("{\"kind\":\"event\"}\n");
  auto timed_out = client_.read_response(kShort);
  ASSERT_FALSE(timed_out);
  EXPECT_THAT(timed_out.error(), HasSubstr("nothing within 20 ms"));

  server_.reset();
  auto closed = client_.read_response();
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error(), HasSubstr("end of stream"));
}

TEST_F(IpcClientTest, ReadUntilClosedKeepsTheLastUnterminatedLine) {
  server_writes("one\ntwo\nthree");
  EXPECT_EQ(client_.read_until_closed(kShort), std::nullopt);  // still open
  server_.reset();
  // The closed stream completes "three", which had no newline and was still held back as an
  // unfinished line.
  auto lines = client_.read_until_closed();
  ASSERT_TRUE(lines);
  // "one" and "two" were read by the first call; the rest arrives now.
  EXPECT_THAT(*lines, ElementsAre("three"));
  EXPECT_TRUE(client_.at_end());
  EXPECT_EQ(client_.end_reason(), "end of stream");
  EXPECT_EQ(client_.read_line(), std::nullopt);
}

TEST(IpcClient, ConnectFailsAtOnceWhenNothingListens) {
  TempDir folder;
  const fs::path stale = folder / "stale";
  {
    // Bound but never listened on. Closing the descriptor at the end of the block leaves the
    // socket file behind, so a later connect finds the file and is refused.
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, stale.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  // The 120 characters exceed by themselves the 107 that sun_path holds beside its terminating
  // zero, whatever the temp folder is called. The expected text names that limit, so the length is
  // reported as such and not as a missing file.
  struct Case {
    fs::path path;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{folder / "missing", "No such file or directory"},
                                         {stale, "Connection refused"},
                                         {folder / std::string(120, 'x'), "longer than 107"}}) {
    auto client = IpcClient::connect(c.path);
    ASSERT_FALSE(client) << c.path;
    EXPECT_THAT(client.error(), HasSubstr(c.expected));
  }
}

}  // namespace
}  // namespace orb::test
