// The local socket as clients meet it: line framing, undecodable and malformed lines,
// one reply per request in order, events between replies and the lag rule, all
// against a real orb-daemon in a network namespace of its own.
#include "orb/daemon/ipc_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon_options.h"
#include "orb/log/capture_sink.h"
#include "orb/runtime/watchdog.h"
#include "support/daemon_process.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace orb::daemon {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;
using test::IpcClient;

class IpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = DaemonProcess::start(daemon_options());
    ASSERT_TRUE(started) << started.error();
    daemon_.emplace(std::move(*started));
    auto ready = daemon_->wait_for_socket(10s);
    ASSERT_TRUE(ready) << ready.error();
  }

  IpcClient connect() {
    auto client = daemon_->connect();
    EXPECT_TRUE(client) << client.error();
    return std::move(*client);
  }

  std::optional<DaemonProcess> daemon_;
};

TEST_F(IpcServerTest, SocketIsOwnerOnlyInAnOwnerOnlyFolder) {
  struct stat info {};
  ASSERT_EQ(::stat(daemon_->socket_path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(daemon_->socket_path().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u);
}

TEST_F(IpcServerTest, UndecodableLinesAreAnsweredAndTheConnectionStaysOpen) {
  struct Case {
    std::string line;
    std::string message_prefix;
  };
  const std::vector<Case> cases = {
      {"", "invalid request: "},
      {"not json", "invalid request: "},
      {R"({"cmd":"auth_status"} {"cmd":"auth_status"})", "invalid request: "},
      {R"({"cmd":"no_such_command"})", "invalid request: unknown variant `no_such_command`"},
      {R"({"cmd":"pin_join"})", "invalid request: missing field `pin`"},
  };
  auto client = connect();
  for (const auto& c : cases) {
    auto reply = client.request(c.line);
    ASSERT_TRUE(reply) << reply.error() << " for " << c.line;
    const auto& data = reply->json["data"];
    EXPECT_EQ(reply->json["kind"], "response");
    EXPECT_EQ(data["type"], "error");
    EXPECT_TRUE(data["message"].get<std::string>().starts_with(c.message_prefix))
        << c.line << " -> " << data["message"];
    EXPECT_TRUE(data["record"].is_null());
    EXPECT_TRUE(data["diagnosis"].is_null());
  }
  auto status = client.request(R"({"cmd":"auth_status"})");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->json["data"]["type"], "auth_status_result");
}

TEST_F(IpcServerTest, PipelinedRequestsAreAnsweredOncePerLineInOrder) {
  auto client = connect();
  // CR LF, a plain LF and a bad line, in one write.
  ASSERT_TRUE(
      client.send_raw("{\"cmd\":\"auth_status\"}\r\n{\"cmd\":\"debug_ble_flags\"}\n\n"
                      "{\"cmd\":\"devices\"}\n"));
  std::vector<std::string> types;
  for (int i = 0; i < 4; ++i) {
    auto reply = client.read_response();
    ASSERT_TRUE(reply) << reply.error();
    types.push_back(reply->json["data"]["type"]);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"auth_status_result", "error", "error", "devices"}));
}

TEST_F(IpcServerTest, ALastRequestWithoutLineFeedIsStillServed) {
  auto client = connect();
  ASSERT_TRUE(client.send_raw(R"({"cmd":"auth_status"})"));
  client.shutdown_write();
  auto lines = client.read_until_closed(5s);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_NE(lines->front().find("auth_status_result"), std::string::npos);
}

TEST_F(IpcServerTest, InvalidUtf8OrAnOverlongLineClosesOnlyThatConnection) {
  auto bystander = connect();
  {
    auto client = connect();
    ASSERT_TRUE(client.send_raw("{\"cmd\":\"get_setting\",\"key\":\"\xff\"}\n"));
    auto lines = client.read_until_closed(5s);
    ASSERT_TRUE(lines) << "connection stayed open";
    EXPECT_TRUE(lines->empty());
  }
  {
    auto client = connect();
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 17 && !client.at_end(); ++i) {
      if (!client.send_raw(chunk, 5s)) break;  // the service may close mid-way
    }
    EXPECT_TRUE(client.read_until_closed(5s));
  }
  EXPECT_TRUE(bystander.request(R"({"cmd":"auth_status"})"));
  EXPECT_NE(daemon_->stdout_text().find("IPC client handler failed"), std::string::npos);
  EXPECT_TRUE(daemon_->running());
}

TEST_F(IpcServerTest, AClientThatConnectsAndLeavesLogsNothingAtInfo) {
  const auto before = daemon_->stdout_text();
  for (int i = 0; i < 5; ++i)
    connect().close();
  auto client = connect();
  EXPECT_TRUE(client.request(R"({"cmd":"auth_status"})"));
  EXPECT_EQ(daemon_->stdout_text().substr(before.size()).find("IPC client"), std::string::npos);
}

// The lowest descriptor number the process does not use: with its limit there, every
// descriptor it opens fails with EMFILE.
int lowest_free_descriptor(pid_t pid) {
  std::vector<int> used;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid)))
    used.push_back(std::stoi(entry.path().filename().string()));
  std::sort(used.begin(), used.end());
  int lowest = 0;
  for (const int fd : used) {
    if (fd == lowest) ++lowest;
  }
  return lowest;
}

// Out of descriptors, an accept would fail again at once: the loop waits between tries
// and says so once per burst of failures, and the clients left in the backlog are
// served once descriptors are free again.
TEST_F(IpcServerTest, OutOfDescriptorsTheAcceptLoopReportsOncePerBurstAndServesTheBacklogLater) {
#if defined(VELTRINO_ADDRESS_SANITIZER)
  // The service is built with the sanitizers too, and their runtimes need descriptors of
  // their own: with none left they report a vtable check on memory they cannot read.
  GTEST_SKIP() << "descriptor exhaustion is not tested under the sanitizers";
#endif
  constexpr std::string_view kShortage = "IPC accept is short of resources; pausing between tries";
  constexpr int kClients = 3;
  const pid_t pid = daemon_->pid();
  rlimit original{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
  const rlimit tight{static_cast<rlim_t>(lowest_free_descriptor(pid)), original.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

  std::vector<IpcClient> waiting;
  for (int i = 0; i < kClients; ++i)
    waiting.push_back(connect());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (daemon_->stdout_text().find(kShortage) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Long enough for six tries of the accept at the pauses' pace, and for thousands at
  // full speed.
  std::this_thread::sleep_for(3s);
  const auto log = daemon_->stdout_text();
  ASSERT_NE(log.find(kShortage), std::string::npos) << daemon_->diagnostics();
  // A burst ends only when a connection gets in (the daemon may free a descriptor of
  // its own meanwhile), so there are at most as many bursts as clients, plus one.
  int reports = 0;
  for (auto at = log.find(kShortage); at != std::string::npos; at = log.find(kShortage, at + 1))
    ++reports;
  EXPECT_LE(reports, kClients + 1) << log;
  EXPECT_EQ(log.find("failed to accept IPC connection"), std::string::npos);

  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
  for (auto& client : waiting) {
    auto reply = client.request(R"({"cmd":"auth_status"})");
    EXPECT_TRUE(reply) << reply.error();
  }
  EXPECT_TRUE(daemon_->running()) << daemon_->diagnostics();
}

TEST_F(IpcServerTest, DebugCommandsAreNotSupportedAndDevicesIsEmpty) {
  auto client = connect();
  for (const char* line :
       {R"({"cmd":"debug_wedge","subsystem":"ipc_accept"})", R"({"cmd":"debug_ble_flags"})",
        R"({"cmd":"debug_force_visibility_expiry"})"}) {
    auto reply = client.request(line);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->json["data"],
              nlohmann::json::parse(
                  R"({"type":"error","message":"not supported","record":null,"diagnosis":null})"));
  }
  auto devices = client.request(R"({"cmd":"devices"})");
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->json["data"], nlohmann::json::parse(R"({"type":"devices","devices":[]})"));
}

TEST_F(IpcServerTest, ModuleRequestsReachTheShareModuleByExactName) {
  auto client = connect();
  struct Case {
    std::string module;
    std::string message_prefix;
  };
  for (const Case& c : {Case{"Share", "unknown module: Share"}, Case{"", "unknown module: "},
                        Case{"share", "invalid share request: "}}) {
    auto reply = client.request(
        nlohmann::json{{"cmd", "module"}, {"module", c.module}, {"payload", {{"cmd", "bogus"}}}}
            .dump());
    ASSERT_TRUE(reply) << reply.error();
    const auto message = reply->json["data"]["message"].get<std::string>();
    EXPECT_TRUE(message.starts_with(c.message_prefix)) << message;
    if (c.module.empty()) {
      EXPECT_EQ(message, "unknown module: ");
    }
  }
}

// A request handler that throws (the test-only fault, armed for "devices") ends only
// that client's connection: it is closed cleanly, the failure is logged once with the
// client's number, and every other client goes on being served.
TEST(IpcServerFaults, AHandlerThatThrowsClosesOnlyItsClientOnce) {
  auto options = daemon_options();
  options.env.emplace_back("VELTRINO_TEST_IPC_THROW_ON", "devices");
  auto started = DaemonProcess::start(std::move(options));
  ASSERT_TRUE(started) << started.error();
  auto bystander = started->connect();
  ASSERT_TRUE(bystander) << bystander.error();
  auto client = started->connect();
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(client->request(R"({"cmd":"auth_status"})"));

  ASSERT_TRUE(client->send_line(R"({"cmd":"devices"})"));
  auto lines = client->read_until_closed(10s);
  ASSERT_TRUE(lines) << "the failing client's connection stayed open";
  EXPECT_TRUE(lines->empty());
  EXPECT_EQ(client->end_reason(), "end of stream");

  auto reply = bystander->request(R"({"cmd":"auth_status"})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->json["data"]["type"], "auth_status_result");
  auto later = started->connect();
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE(later->request(R"({"cmd":"get_snapshot"})"));

  const auto log = started->stdout_text();
  const std::string_view failed = "IPC client handler failed";
  const auto first = log.find(failed);
  ASSERT_NE(first, std::string::npos) << started->diagnostics();
  EXPECT_EQ(log.find(failed, first + 1), std::string::npos) << log;
  const auto line_end = log.find('\n', first);
  const auto logged = log.substr(first, line_end - first);
  EXPECT_NE(logged.find("test fault in the handler of devices"), std::string::npos) << logged;
  EXPECT_NE(logged.find("client"), std::string::npos) << logged;
  EXPECT_TRUE(started->running());
}

// Caps the address space of `pid` at what it maps now plus `extra_bytes`.
tl::expected<void, std::string> limit_address_space(pid_t pid, std::size_t extra_bytes) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string field;
  std::size_t kib = 0;
  while (status >> field) {
    if (field == "VmSize:") {
      status >> kib;
      break;
    }
  }
  if (kib == 0) return tl::unexpected(std::string("no VmSize in /proc status"));
  const rlimit limit{kib * 1024 + extra_bytes, kib * 1024 + extra_bytes};
  if (::prlimit(pid, RLIMIT_AS, &limit, nullptr) != 0) {
    return tl::unexpected(fmt::format("prlimit: {}", std::strerror(errno)));
  }
  return {};
}

// With little memory to spare, a request line of 16 MiB made of members no command
// reads is answered (or at worst refused): the connection never hangs, and the service
// goes on serving. Held as values, such a line would take some forty times its length.
TEST_F(IpcServerTest, ALongLineOfUnknownMembersUnderAMemoryLimitIsAnswered) {
#if defined(VELTRINO_ADDRESS_SANITIZER)
  GTEST_SKIP() << "an address-space limit is not tested under the sanitizers";
#endif
  // The limit stands in for scarce memory, but the kernel counts address space: every
  // thread's first allocation would reserve a 64 MiB malloc arena out of it, and a few
  // threads starting one then exhaust the limit whatever the line costs. With a single
  // arena the limit is about what the service holds.
  auto options = daemon_options();
  options.env.emplace_back("MALLOC_ARENA_MAX", "1");
  daemon_.reset();
  auto started = DaemonProcess::start(std::move(options));
  ASSERT_TRUE(started) << started.error();
  daemon_.emplace(std::move(*started));
  ASSERT_TRUE(daemon_->wait_for_socket(10s));
  auto bystander = connect();
  auto limited = limit_address_space(daemon_->pid(), 256u << 20);
  ASSERT_TRUE(limited) << limited.error();

  std::string line = R"({"cmd":"auth_status","unknown_a":[1,"x",{}])";
  line += R"(,"unknown_b":[0)";
  while (line.size() < (16u << 20) - 64)
    line += ",0";
  line += "]}";
  auto client = connect();
  auto sent = client.send_line(line, 20s);
  if (!sent) {
    // Refused while the line was still going out: the service closed the connection
    // rather than hold what it had no room for. A send that stalls would be a hang.
    EXPECT_EQ(sent.error().find("went within"), std::string::npos) << sent.error();
  } else {
    auto reply = client.read_response(20s);
    if (reply) {
      EXPECT_EQ(reply->json["data"]["type"], "auth_status_result") << reply->line;
    } else {
      EXPECT_TRUE(client.at_end()) << "no answer and no close: " << reply.error();
    }
  }
  auto status = bystander.request(R"({"cmd":"auth_status"})", 10s);
  EXPECT_TRUE(status) << status.error();
  EXPECT_TRUE(daemon_->running()) << daemon_->diagnostics();
}

}  // namespace
}  // namespace orb::daemon

// The server alone, in this process, with an event channel the test publishes on: a
// client that stops reading loses the events it cannot hold and gets one "resync".

namespace orb::daemon {
namespace {

// The io_context and its thread, stopped and joined however the test ends.
struct ServerThread {
  ServerThread() : work(boost::asio::make_work_guard(io)), runner([this] { io.run(); }) {}
  ~ServerThread() {
    work.reset();
    io.stop();
    runner.join();
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread runner;
};

std::size_t queued_bytes(int fd) {
  int bytes = 0;
  ::ioctl(fd, FIONREAD, &bytes);
  return static_cast<std::size_t>(bytes);
}

TEST(IpcServerEvents, AClientThatStopsReadingGetsOneResyncThenCurrentEvents) {
  log::ScopedCapture capture;
  test::TempDir folder("veltrino-ipc");
  const auto socket_path = folder.path() / "run" / "orb-daemon";
  ServerThread server;
  IpcEventSender events(256);
  auto watchdog = runtime::watchdog_new(server.io.get_executor());
  ASSERT_TRUE(
      ipc_server_start(server.io.get_executor(), socket_path, IpcContext{}, events, watchdog));

  auto client = test::IpcClient::connect(socket_path);
  ASSERT_TRUE(client) << client.error();
  // The connection is subscribed once the accept has gone through.
  for (int i = 0; i < 500 && events.receiver_count() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(events.receiver_count(), 1u);

  const std::string padding(4000, 'p');
  int published = 0;
  auto publish = [&] {
    events.send(proto::IpcEvent{
        proto::ipc_event::ConnectivityChanged{fmt::format("{} {}", published++, padding)}});
  };
  // First fill the connection until the service can write no more: events go out one
  // at a time, slowly enough for the forwarder, until the bytes waiting for the client
  // stop growing.
  std::size_t last_queued = 0;
  int unchanged = 0;
  while (unchanged < 20 && published < 5000) {
    publish();
    std::this_thread::sleep_for(2ms);
    const auto queued = queued_bytes(client->fd());
    unchanged = queued == last_queued ? unchanged + 1 : 0;
    last_queued = queued;
  }
  ASSERT_LT(published, 5000) << "the connection never filled up";
  // Now many more than the channel holds, while the client still does not read.
  for (int i = 0; i < 1000; ++i)
    publish();

  std::vector<int> received;
  int resyncs = 0;
  std::size_t resync_at = 0;
  while (auto line = client->read_line(5s)) {
    auto json = nlohmann::json::parse(*line);
    ASSERT_EQ(json["kind"], "event");
    if (json["data"]["type"] == "resync") {
      ++resyncs;
      resync_at = received.size();
      continue;
    }
    received.push_back(std::stoi(json["data"]["connectivity"].get<std::string>()));
    if (received.back() == published - 1) break;
  }
  EXPECT_EQ(resyncs, 1);
  // The lines already in the connection come first, then the resync.
  ASSERT_GT(resync_at, 0u);
  EXPECT_EQ(received.back(), published - 1);
  EXPECT_LT(received.size(), static_cast<std::size_t>(published));
  // Before and after the resync: every event in order, without a gap.
  for (std::size_t i = 1; i < received.size(); ++i) {
    if (i == resync_at) {
      EXPECT_GT(received[i], received[i - 1] + 1);
    } else {
      EXPECT_EQ(received[i], received[i - 1] + 1);
    }
  }
  const auto lagged = capture.find("IPC client event forward lagged");
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_EQ(lagged[0].field("skipped"),
            std::to_string(received[resync_at] - received[resync_at - 1] - 1));
  // The client leaves; the service lets go of its connection (and its subscription)
  // while its io thread still runs, so nothing of it is left waiting at the end.
  client->close();
  for (int i = 0; i < 500 && events.receiver_count() != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(events.receiver_count(), 0u);
}

// A client that closes its sending side while a long event is still on its way gets
// the whole event before the end of the stream: the write is carried out to the end.
TEST(IpcServerEvents, AClientThatHalfClosesReceivesALongEventWhole) {
  test::TempDir folder("veltrino-ipc");
  const auto socket_path = folder.path() / "run" / "orb-daemon";
  ServerThread server;
  IpcEventSender events(256);
  auto watchdog = runtime::watchdog_new(server.io.get_executor());
  ASSERT_TRUE(
      ipc_server_start(server.io.get_executor(), socket_path, IpcContext{}, events, watchdog));
  auto client = test::IpcClient::connect(socket_path);
  ASSERT_TRUE(client) << client.error();
  for (int i = 0; i < 500 && events.receiver_count() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(events.receiver_count(), 1u);

  // Far more than the socket holds, so the write is still going when the end of the
  // client's input arrives.
  const std::string long_text(300 * 1024, 'e');
  events.send(proto::IpcEvent{proto::ipc_event::ConnectivityChanged{long_text}});
  for (int i = 0; i < 500 && queued_bytes(client->fd()) == 0; ++i)
    std::this_thread::sleep_for(10ms);
  client->shutdown_write();
  std::this_thread::sleep_for(200ms);

  auto lines = client->read_until_closed(10s);
  ASSERT_TRUE(lines) << "the connection stayed open";
  ASSERT_EQ(lines->size(), 1u);
  auto json = nlohmann::json::parse(lines->front(), nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << "a cut line of " << lines->front().size() << " bytes";
  EXPECT_EQ(json["data"]["connectivity"], long_text);
}

}  // namespace
}  // namespace orb::daemon

namespace orb::daemon {
namespace {

TEST(IpcSocketListen, AStaleSocketFileIsReplacedAndALiveListenerRefused) {
  test::TempDir folder("veltrino-ipc");
  const auto path = folder.path() / "run" / "orb-daemon";
  {
    auto first = ipc_socket_listen(path);
    ASSERT_TRUE(first) << first.error();
    proto::UniqueFd listening(*first);
    auto second = ipc_socket_listen(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "another process is already listening on " + path.string());
  }
  // The first listener closed without removing its file: a stale socket.
  ASSERT_TRUE(std::filesystem::exists(path));
  auto replaced = ipc_socket_listen(path);
  ASSERT_TRUE(replaced) << replaced.error();
  proto::UniqueFd listening(*replaced);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(IpcSocketListen, AFolderOfAnotherUserOrAnOverlongPathIsRefused) {
  test::TempDir folder("veltrino-ipc");
  const auto foreign = folder.path() / "foreign";
  std::filesystem::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  auto refused = ipc_socket_listen(foreign / "orb-daemon");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), foreign.string() + " belongs to another user");

  auto too_long = ipc_socket_listen(folder.path() / std::string(120, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().starts_with("socket path is not usable for a local socket: "));
}

}  // namespace
}  // namespace orb::daemon
