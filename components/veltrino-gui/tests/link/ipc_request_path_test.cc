// The program's one request road against a scripted service on a real socket: the one
// resend and its one warning, requests in order on the one connection, no service, a
// reply that never comes, and what a setting read makes of each reply.
#include "orb/gui/link/ipc_request_path.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orb/log/capture_sink.h"
#include "orb/proto/ipc_decode.h"
#include "support/desktop_rig.h"
#include "support/scripted_service.h"

namespace orb::gui::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Script;
using test::ScriptStep;

// The exact line the service must receive; requests are compared as text, so the spacing counts.
const std::string kGetSnapshot = R"({"cmd":"get_snapshot"})";
const std::string kOk = R"({"type":"ok"})";

// Runs requests on the test's own thread against a scripted service, where each inner script plays
// one connection in turn.
class RequestPath : public ::testing::Test {
 protected:
  std::unique_ptr<test::ScriptedService> serve(std::vector<Script> scripts) { return folders_.serve(std::move(scripts)); }
  template <class T>
  T run(asio::awaitable<T> body) {
    auto future = asio::co_spawn(io_, std::move(body), asio::use_future);
    // An earlier run() leaves the context stopped, and a second request in the same test would
    // otherwise never start.
    io_.restart();
    io_.run();
    // The coroutine has finished by now, so this returns its result at once or rethrows what it
    // threw.
    return future.get();
  }
  RequestResult snapshot_request(IpcRequestPath& path) {
    // A local is enough, because run() does not return before the coroutine that uses the request
    // is done.
    const proto::IpcRequest request = proto::ipc_request::GetSnapshot{};
    return run(gui_ipc_request(path, request));
  }

  // Before the paths of the tests: a cached connection's socket lives on this context and
  // must go before it.
  asio::io_context io_;
  test::ServiceFolders folders_{"vreq"};
  const proto::PathsEnvironment& paths_ = folders_.paths();
  asio::thread_pool blocking_{1};
  log::ScopedCapture capture_;
};

// The first connection takes the request and closes without a reply; the second answers. The
// caller sees just the success, and the failure is left in the log.
TEST_F(RequestPath, AFailedExchangeIsWarnedOnceAndSentOnceMoreOnANewConnection) {
  auto service = serve({{ScriptStep::read_line(), ScriptStep::close()},
                        {ScriptStep::read_line(), ScriptStep::write(test::response_line(kOk))}});
  IpcRequestPath path(blocking_, paths_);
  auto reply = snapshot_request(path);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(std::holds_alternative<proto::ipc_response::Ok>(*reply));
  // The same line twice: the service had already read the first copy, so a request can reach it
  // two times.
  EXPECT_EQ(service->requests(), (std::vector<std::string>{kGetSnapshot, kGetSnapshot}));
  const auto warnings = capture_.find("IPC command failed, reconnecting");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "veltrino::commands");
  EXPECT_EQ(warnings[0].field("error"), "invalid response from daemon: daemon closed connection");
}

TEST_F(RequestPath, TwoFailuresGiveTheSecondFailureAndOneWarning) {
  // The pause holds the connection open after the bad line, so the failure is the unreadable reply
  // and not a close.
  const Script garbage = {ScriptStep::read_line(), ScriptStep::write("garbage\n"), ScriptStep::pause_for(200ms)};
  auto service = serve({garbage, garbage});
  IpcRequestPath path(blocking_, paths_);
  auto reply = snapshot_request(path);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().rfind("invalid response from daemon: invalid JSON: ", 0), 0u) << reply.error();
  // The second failure goes to the caller as the result and is not logged as another reconnect.
  EXPECT_EQ(capture_.find("IPC command failed, reconnecting").size(), 1u);
  EXPECT_EQ(service->requests().size(), 2u);
}

// Failing to connect is not a failed exchange, so there is no resend and no warning. The same path
// object is used again once a service exists, which shows that the failure is not remembered.
TEST_F(RequestPath, NoServiceIsNotRunningWithoutAWarningAndTheNextRequestConnectsAfresh) {
  IpcRequestPath path(blocking_, paths_);
  auto reply = snapshot_request(path);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "veltrino daemon is not running");
  EXPECT_TRUE(capture_.find("IPC command failed, reconnecting").empty());
  auto service = serve({{ScriptStep::read_line(), ScriptStep::write(test::response_line(kOk))}});
  EXPECT_TRUE(snapshot_request(path));
}

// The service holds back the first reply for 100 ms while the second request is already waiting.
// Each caller must still get its own value, over a single connection.
TEST_F(RequestPath, TwoRequestsAtOnceEachGetTheirOwnReplyInTheirOrder) {
  auto service = serve({{ScriptStep::read_line(),
                         ScriptStep::pause_for(100ms),
                         ScriptStep::write(test::response_line(R"({"type":"setting_value","key":"a","value":"1"})")),
                         ScriptStep::read_line(),
                         ScriptStep::write(test::response_line(R"({"type":"setting_value","key":"b","value":"2"})")),
                         ScriptStep::pause_for(500ms)}});
  IpcRequestPath path(blocking_, paths_);
  // Both coroutines are queued before run() starts, so they are under way together.
  auto first = asio::co_spawn(io_, gui_read_setting(path, "a"), asio::use_future);
  auto second = asio::co_spawn(io_, gui_read_setting(path, "b"), asio::use_future);
  io_.run();
  using Read = tl::expected<std::optional<std::string>, std::string>;
  EXPECT_EQ(first.get(), Read(std::optional<std::string>("1")));
  EXPECT_EQ(second.get(), Read(std::optional<std::string>("2")));
  EXPECT_EQ(service->requests(), (std::vector<std::string>{R"({"cmd":"get_setting","key":"a"})",
                                                           R"({"cmd":"get_setting","key":"b"})"}));
  EXPECT_EQ(service->connections(), 1u);
}

// A timeout is treated differently from a broken exchange: the request is not sent again and no
// reconnect is logged.
TEST_F(RequestPath, AReplyThatNeverComesFailsOnceAndDropsTheConnection) {
  auto service = serve({{ScriptStep::read_line(), ScriptStep::pause_for(1s)}, {ScriptStep::read_line()}});
  // The limit of 200 ms is well below the service's pause of 1 s, so the wait is sure to run out
  // first.
  IpcRequestPath path(blocking_, paths_, 200ms);
  auto reply = snapshot_request(path);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "IPC error: no reply from the daemon within 200 ms");
  EXPECT_EQ(service->requests().size(), 1u);
  EXPECT_TRUE(capture_.find("IPC command failed, reconnecting").empty());
  // The next request goes out on a connection of its own (the stalled service reads it
  // once its first connection is done).
  EXPECT_FALSE(snapshot_request(path));
  // The second request gives up after about 400 ms in total, while the service is still in its 1 s
  // pause, so its arrival has to be waited for.
  EXPECT_TRUE(test::TestDesktop::wait_until([&] { return service->requests().size() == 2; }));
  EXPECT_EQ(service->connections(), 2u);
}

// The first row answers with the key "other" although show_popup was asked for, and its value is
// still taken: the key in the reply is not compared. A null value is a success without a value,
// while a reply of another kind is an error.
TEST_F(RequestPath, ASettingReadReadsTheValueTheErrorOrAnythingElseAsUnexpected) {
  struct Case {
    std::string reply;
    tl::expected<std::optional<std::string>, std::string> expected;
  };
  const std::vector<Case> cases = {
      {R"({"type":"setting_value","key":"other","value":"x"})", std::optional<std::string>("x")},
      {R"({"type":"setting_value","key":"show_popup","value":null})", std::optional<std::string>()},
      {R"({"type":"error","message":"unknown key"})", tl::unexpected(std::string("unknown key"))},
      {kOk, tl::unexpected(std::string("unexpected response"))},
  };
  for (const auto& c : cases) {
    auto service = serve({{ScriptStep::read_line(), ScriptStep::write(test::response_line(c.reply))}});
    IpcRequestPath path(blocking_, paths_);
    EXPECT_EQ(run(gui_read_setting(path, "show_popup")), c.expected) << c.reply;
  }
}

}  // namespace
}  // namespace orb::gui::link
