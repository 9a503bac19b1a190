// The pipe client against a scripted stand-in service on a real socket: events before
// the reply, line endings and white space, empty lines, two messages in one read, a
// service that closes at once, and sockets that are not ours.
#include "orb/client/daemon_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "orb/proto/ipc_decode.h"
#include "orb/proto/paths.h"
#include "support/scripted_service.h"
#include "support/temp_dir.h"

namespace orb::client {
namespace {

using namespace std::chrono_literals;
using test::Script;
using test::ScriptStep;

constexpr std::string_view kOk = R"({"type":"ok"})";

// A private runtime folder and data folder for this process's lookups.
class PipeClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(runtime_.path().c_str(), 0700);
    connect_.no_autospawn = true;
    connect_.paths.xdg_runtime_dir = runtime_.path().native();
    connect_.paths.data_dir = data_.path().native();
    socket_ = proto::paths_socket_path(connect_.paths);
    ASSERT_EQ(socket_.parent_path(), runtime_.path());
  }
  std::unique_ptr<test::ScriptedService> serve(std::vector<Script> scripts) {
    auto service = test::ScriptedService::start(socket_, std::move(scripts));
    EXPECT_TRUE(service) << service.error();
    return service ? std::move(*service) : nullptr;
  }

  test::TempDir runtime_{"vcli-run"};
  test::TempDir data_{"vcli-data"};
  ConnectOptions connect_;
  std::filesystem::path socket_;
};

proto::IpcRequest get_snapshot() {
  return proto::ipc_request::GetSnapshot{};
}

TEST_F(PipeClient, TheReplyComesBackPastEventsWithWhateverWhiteSpaceSurroundsIt) {
  const std::string device =
      R"({"type":"device_lost","device_id":"6f1b2c3d-0000-4000-8000-000000000001"})";
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"plain", test::response_line(kOk)},
      {"events first", test::event_line(device) + test::event_line(R"({"type":"resync"})") +
                           test::response_line(kOk)},
      {"crlf", R"({"kind":"response","data":{"type":"ok"}})"
               "\r\n"},
      {"spaces and a no-break space",
       "  \t{\"kind\":\"response\",\"data\":{\"type\":\"ok\"}} \xC2\xA0\n"},
  };
  for (const auto& c : cases) {
    auto service = serve({{ScriptStep::read_line(), ScriptStep::write(c.bytes)}});
    auto connection = cli_ipc_pipe_connect(connect_.paths);
    ASSERT_TRUE(connection) << c.name;
    auto reply = cli_ipc_send_request(*connection, get_snapshot());
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().text;
    EXPECT_TRUE(std::holds_alternative<proto::ipc_response::Ok>(*reply)) << c.name;
    EXPECT_EQ(service->requests(), std::vector<std::string>{R"({"cmd":"get_snapshot"})"}) << c.name;
  }
}

TEST_F(PipeClient, BrokenLinesAndClosedStreamsAreProtocolErrors) {
  const std::string empty_decode = proto::daemon_message_from_json("").error().display();
  struct Case {
    std::string name;
    Script script;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty line",
       {ScriptStep::read_line(), ScriptStep::write("\n")},
       "invalid JSON from daemon: " + empty_decode},
      {"close after accept", {ScriptStep::close()}, "daemon closed connection"},
      {"close after the request",
       {ScriptStep::read_line(), ScriptStep::close()},
       "daemon closed connection"},
      {"not a message",
       {ScriptStep::read_line(), ScriptStep::write("{\"kind\":\"gossip\",\"data\":1}\n")},
       "invalid JSON from daemon: " +
           proto::daemon_message_from_json(R"({"kind":"gossip","data":1})").error().display()},
  };
  for (const auto& c : cases) {
    auto service = serve({c.script});
    auto connection = cli_ipc_pipe_connect(connect_.paths);
    ASSERT_TRUE(connection) << c.name;
    auto reply = cli_ipc_send_request(*connection, get_snapshot());
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error(), ClientError::protocol(c.text)) << c.name;
  }
}

TEST_F(PipeClient, TwoMessagesInOneReadComeBackOnePerCall) {
  auto service = serve(
      {{ScriptStep::write(test::event_line(R"({"type":"resync"})") + test::response_line(kOk)),
        ScriptStep::pause_for(2s), ScriptStep::close()}});
  auto connection = cli_ipc_pipe_connect(connect_.paths);
  ASSERT_TRUE(connection);
  auto first = cli_ipc_read_response(*connection);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind(), proto::DaemonMessage::Kind::Event);
  // The second is already buffered: it comes back well before the service speaks again.
  auto second = cli_ipc_read_response(*connection, std::chrono::steady_clock::now() + 500ms);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->kind(), proto::DaemonMessage::Kind::Response);
}

TEST_F(PipeClient, ADeadlineThatPassesIsTimedOut) {
  auto service = serve({{ScriptStep::pause_for(5s)}});
  auto connection = cli_ipc_pipe_connect(connect_.paths);
  ASSERT_TRUE(connection);
  auto message = cli_ipc_read_response(*connection, std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error(), ClientError::timed_out());
}

TEST_F(PipeClient, NoServiceAndNoAutoStartIsNotRunningAfterOneAttempt) {
  auto connection = cli_ipc_connect(connect_);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), ClientError::daemon_not_running());
}

TEST_F(PipeClient, ASocketWhoseListenerRunsAsAnotherUserIsRefused) {
  // A child binds as root in our folder, then listens as nobody: the peer credentials
  // the client sees are nobody's.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(4);
    if (::listen(fd, 4) != 0) ::_exit(5);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  auto connection = cli_ipc_pipe_connect(connect_.paths);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), ClientError::daemon_not_running());
}

TEST_F(PipeClient, OnlyAFolderOfOursWithModeSevenHundredCounts) {
  test::TempDir folder("vcli-folder");
  ::chmod(folder.path().c_str(), 0700);
  EXPECT_TRUE(socket_folder_is_ours(folder.path()));
  ::chmod(folder.path().c_str(), 0755);
  EXPECT_FALSE(socket_folder_is_ours(folder.path()));
  ::chmod(folder.path().c_str(), 0700);
  ASSERT_EQ(::chown(folder.path().c_str(), 65534, 65534), 0);
  EXPECT_FALSE(socket_folder_is_ours(folder.path()));
  ASSERT_EQ(::chown(folder.path().c_str(), ::geteuid(), ::getegid()), 0);
  const auto link = folder.path() / "link";
  std::filesystem::create_directory_symlink(folder.path(), link);
  EXPECT_FALSE(socket_folder_is_ours(link));
  EXPECT_FALSE(socket_folder_is_ours(folder.path() / "missing"));

  // A live service in a folder others may enter is not used.
  auto service = serve({{ScriptStep::read_line()}});
  ::chmod(runtime_.path().c_str(), 0711);
  auto connection = cli_ipc_pipe_connect_to(socket_);
  ::chmod(runtime_.path().c_str(), 0700);
  EXPECT_FALSE(connection);
}

TEST_F(PipeClient, APasswordRequestGoesOutAsOneCompactLine) {
  auto service = serve({{ScriptStep::read_line(), ScriptStep::write(test::response_line(kOk))}});
  auto connection = cli_ipc_pipe_connect(connect_.paths);
  ASSERT_TRUE(connection);
  auto reply = cli_ipc_send_request(*connection, proto::ipc_request::AuthLogin{"a@b", "p w"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(service->requests(),
            std::vector<std::string>{R"({"cmd":"auth_login","email":"a@b","password":"p w"})"});
}

}  // namespace
}  // namespace orb::client
