#include "orb/client/threaded_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "orb/proto/daemon_message.h"

namespace orb::client {
namespace {

using namespace std::chrono_literals;
namespace request = proto::ipc_request;
namespace response = proto::ipc_response;

// The service's end of the socket, driven by the test.
class FakeService {
 public:
  explicit FakeService(int fd) : fd_(fd) {}
  ~FakeService() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The next request line, or "" at the end of the stream (or after 5 s).
  std::string read_line() {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return "";
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void write(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

 private:
  int fd_;
  std::string buffer_;
};

struct Connected {
  std::shared_ptr<ManualTuiClock> clock = std::make_shared<ManualTuiClock>();
  std::unique_ptr<FakeService> service;
  TuiClient client;
};

Connected connect_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Connected c;
  c.service = std::make_unique<FakeService>(fds[1]);
  c.client = tui_client_start(proto::UniqueFd(fds[0]), c.clock);
  return c;
}

std::future<Reply> ask(const RequestHandle& handle, proto::IpcRequest r) {
  return std::async(std::launch::async, [&handle, r = std::move(r)] { return tui_client_request(handle, r); });
}

std::optional<ClientEvent> next_event(const TuiClient& client) {
  auto item = client.events->events.pop_until(std::chrono::steady_clock::now() + 5s, SteadyTuiClock{});
  if (auto* event = std::get_if<ClientEvent>(&item)) return std::move(*event);
  return std::nullopt;
}

ClientError disconnect_reason(const std::optional<ClientEvent>& event) {
  if (!event) return ClientError::message("<none>");
  if (auto* d = std::get_if<ClientEvent::Disconnected>(&event->item)) return d->reason;
  return ClientError::message("<event>");
}

const std::string kOk = proto::daemon_response_line(response::Ok{});

TEST(TuiClient, RepliesPairWithRequestsInOrderAndEventsGoToTheLoopAtOnce) {
  auto c = connect_pair();
  auto first = ask(c.client.requests, request::GetSnapshot{});
  EXPECT_EQ(c.service->read_line(), R"({"cmd":"get_snapshot"})");
  c.service->write(proto::daemon_event_line(proto::ipc_event::Resync{}));
  // The event reaches the loop while the request still waits.
  const auto event = next_event(c.client);
  ASSERT_TRUE(event.has_value());
  ASSERT_TRUE(std::holds_alternative<ClientEvent::Event>(event->item));
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
  c.service->write(kOk);
  const Reply reply = first.get();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(std::holds_alternative<response::Ok>(*reply));

  // Two callers: the second request is written only after the first reply.
  auto a = ask(c.client.requests, request::Devices{});
  EXPECT_EQ(c.service->read_line(), R"({"cmd":"devices"})");
  auto b = ask(c.client.requests, request::AuthStatus{});
  c.service->write(proto::daemon_response_line(response::Devices{}));
  EXPECT_EQ(c.service->read_line(), R"({"cmd":"auth_status"})");
  c.service->write(kOk);
  EXPECT_TRUE(std::holds_alternative<response::Devices>(*a.get()));
  EXPECT_TRUE(std::holds_alternative<response::Ok>(*b.get()));
}

TEST(TuiClient, ReplyEndingInCarriageReturnLineFeedDecodes) {
  auto c = connect_pair();
  auto reply = ask(c.client.requests, request::GetSnapshot{});
  c.service->read_line();
  std::string line = kOk;
  line.insert(line.size() - 1, "\r");
  c.service->write(line);
  ASSERT_TRUE(reply.get().has_value());
}

TEST(TuiClient, ReplyThatArrivesEarlyGoesToTheNextRequest) {
  auto c = connect_pair();
  c.service->write(kOk);
  auto reply = ask(c.client.requests, request::GetSnapshot{});
  c.service->read_line();
  const Reply got = reply.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<response::Ok>(*got));
}

struct BadLineCase {
  const char* name;
  std::string line;
  ClientError::Kind reason_kind;
  std::string reason_start;
};

class TuiClientBadLines : public testing::TestWithParam<BadLineCase> {};

TEST_P(TuiClientBadLines, EndTheConnectionWithTheirReason) {
  auto c = connect_pair();
  c.service->write(GetParam().line);
  const ClientError reason = disconnect_reason(next_event(c.client));
  EXPECT_EQ(reason.kind, GetParam().reason_kind) << reason.text;
  EXPECT_EQ(reason.text.rfind(GetParam().reason_start, 0), 0u) << reason.text;
  // A request after the reader ended is answered "daemon closed connection" by the writer.
  const Reply reply = tui_client_request(c.client.requests, request::GetSnapshot{});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), ClientError::protocol("daemon closed connection"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TuiClientBadLines,
    testing::Values(BadLineCase{"blank", " \r\n", ClientError::Kind::Protocol, "invalid JSON from daemon: "},
                    BadLineCase{"invalid json", "{\"kind\":\n", ClientError::Kind::Protocol, "invalid JSON from daemon: "},
                    BadLineCase{"unknown kind", "{\"kind\":\"other\",\"data\":{}}\n",
                                ClientError::Kind::Protocol, "invalid JSON from daemon: "},
                    BadLineCase{"not utf8", "{\"kind\":\"event\",\"data\":{\"type\":\"resync\"}}\xff\n",
                                ClientError::Kind::Io, "stream did not contain valid UTF-8"}),
    [](const testing::TestParamInfo<BadLineCase>& info) {
      std::string name;
      for (const char* ch = info.param.name; *ch; ++ch) name += std::isalnum(static_cast<unsigned char>(*ch)) ? *ch : '_';
      return name;
    });

TEST(TuiClient, ReplyJustInsideTheDeadlineIsDelivered) {
  auto c = connect_pair();
  auto reply = ask(c.client.requests, request::GetSnapshot{});
  c.service->read_line();
  c.clock->advance(29900ms);
  std::this_thread::sleep_for(30ms);  // the writer looks at the clock and keeps waiting
  EXPECT_EQ(reply.wait_for(0ms), std::future_status::timeout);
  c.service->write(kOk);
  ASSERT_TRUE(reply.get().has_value());
}

TEST(TuiClient, ThirtySecondsOfSilenceEndTheConnection) {
  auto c = connect_pair();
  auto reply = ask(c.client.requests, request::GetSnapshot{});
  c.service->read_line();
  c.clock->advance(30s);
  const Reply got = reply.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ClientError::timed_out());
  EXPECT_EQ(disconnect_reason(next_event(c.client)), ClientError::message("command timed out"));
  // The writer shut its sending side: the service sees the end, closes, and the reader ends.
  EXPECT_EQ(c.service->read_line(), "");
  c.service->close();
  EXPECT_EQ(disconnect_reason(next_event(c.client)), ClientError::protocol("daemon closed connection"));
  EXPECT_FALSE(next_event(c.client).has_value());  // the queue closed: both senders gone
  // Later requests fail at once.
  const Reply later = tui_client_request(c.client.requests, request::GetSnapshot{});
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), ClientError::message("connection closed"));
}

TEST(TuiClient, ServiceClosingWhileARequestWaitsGivesBothTexts) {
  auto c = connect_pair();
  auto reply = ask(c.client.requests, request::GetSnapshot{});
  c.service->read_line();
  c.service->close();
  const Reply got = reply.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ClientError::protocol("daemon closed connection"));
  EXPECT_EQ(disconnect_reason(next_event(c.client)), ClientError::protocol("daemon closed connection"));
  EXPECT_EQ(disconnect_reason(next_event(c.client)), ClientError::message("daemon closed connection"));
  EXPECT_FALSE(next_event(c.client).has_value());
}

TEST(TuiClient, ReleasingTheHandleEndsTheWriterAndThenTheReader) {
  auto c = connect_pair();
  c.client.requests = RequestHandle();
  EXPECT_EQ(c.service->read_line(), "");  // the sending side was shut
  c.service->close();
  EXPECT_EQ(disconnect_reason(next_event(c.client)), ClientError::protocol("daemon closed connection"));
  EXPECT_FALSE(next_event(c.client).has_value());
  EXPECT_EQ(tui_client_request(RequestHandle(), request::GetSnapshot{}).error(),
            ClientError::message("connection closed"));
}

}  // namespace
}  // namespace orb::client
