// The desktop program's Asio connection against a scripted stand-in service on a real
// socket: what one exchange makes of events, line endings, closes, broken lines, a last
// line without its line feed and a reply far larger than the read buffer.
#include "orb/client/gui_ipc_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orb/proto/ipc_decode.h"
#include "support/scripted_service.h"

namespace orb::client {
namespace {

namespace asio = boost::asio;
using test::Script;
using test::ScriptStep;

constexpr std::string_view kOk = R"({"type":"ok"})";

class GuiConnection : public ::testing::Test {
 protected:
  std::unique_ptr<test::ScriptedService> serve(std::vector<Script> scripts) { return folders_.serve(std::move(scripts)); }
  // Connects and runs one exchange with get_snapshot.
  tl::expected<proto::IpcResponse, GuiIpcError> exchange() {
    asio::io_context io;
    auto body = [this]() -> asio::awaitable<tl::expected<proto::IpcResponse, GuiIpcError>> {
      auto connection = co_await gui_ipc_connect(blocking_, folders_.paths());
      if (!connection) co_return tl::unexpected(connection.error());
      const proto::IpcRequest request = proto::ipc_request::GetSnapshot{};
      co_return co_await gui_ipc_roundtrip(*connection, request);
    };
    auto future = asio::co_spawn(io, body(), asio::use_future);
    io.run();
    return future.get();
  }

  test::ServiceFolders folders_{"vgui"};
  asio::thread_pool blocking_{1};
};

std::string decode_error(std::string_view line) {
  return "invalid JSON: " + proto::daemon_message_from_json(line).error().display();
}

TEST_F(GuiConnection, OneExchangeReturnsTheReplyOrTheFailureItMet) {
  const std::string big(100 * 1024, 'x');
  struct Case {
    std::string name;
    Script script;
    tl::expected<proto::IpcResponse, GuiIpcError> expected;
  };
  const std::vector<Case> cases = {
      {"events before the reply",
       {ScriptStep::read_line(),
        ScriptStep::write(test::event_line(R"({"type":"resync"})") +
                          test::share_event_line(R"({"type":"transfer_rejected","transfer_id":"6f1b2c3d-0000-4000-8000-000000000001"})") +
                          test::response_line(kOk))},
       proto::ipc_response::Ok{}},
      {"crlf and spaces",
       {ScriptStep::read_line(), ScriptStep::write(" \t{\"kind\":\"response\",\"data\":{\"type\":\"ok\"}} \r\n")},
       proto::ipc_response::Ok{}},
      {"no final line feed",
       {ScriptStep::read_line(), ScriptStep::write(R"({"kind":"response","data":{"type":"ok"}})"), ScriptStep::close()},
       proto::ipc_response::Ok{}},
      {"an error reply is a reply",
       {ScriptStep::read_line(), ScriptStep::write(test::response_line(R"({"type":"error","message":"nope"})"))},
       proto::ipc_response::Error{"nope", std::nullopt, std::nullopt}},
      {"a reply larger than the buffer",
       {ScriptStep::read_line(), ScriptStep::write(test::response_line(R"({"type":"diag_report","report_id":")" + big + "\"}"))},
       proto::ipc_response::DiagReport{big}},
      {"close after the request",
       {ScriptStep::read_line(), ScriptStep::close()},
       tl::unexpected(GuiIpcError::protocol("daemon closed connection"))},
      {"not JSON",
       {ScriptStep::read_line(), ScriptStep::write("hello\n")},
       tl::unexpected(GuiIpcError::protocol(decode_error("hello")))},
      {"an empty line",
       {ScriptStep::read_line(), ScriptStep::write("\r\n")},
       tl::unexpected(GuiIpcError::protocol(decode_error("")))},
      {"not UTF-8",
       {ScriptStep::read_line(), ScriptStep::write("\xff\xfe\n")},
       tl::unexpected(GuiIpcError::io("stream did not contain valid UTF-8"))},
  };
  for (const auto& c : cases) {
    auto service = serve({c.script});
    EXPECT_EQ(exchange(), c.expected) << c.name;
    EXPECT_EQ(service->requests(), std::vector<std::string>{R"({"cmd":"get_snapshot"})"}) << c.name;
  }
}

TEST_F(GuiConnection, NoServiceIsNotRunningWithItsText) {
  auto reply = exchange();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), GuiIpcError::not_running());
  EXPECT_EQ(reply.error().display(), "veltrino daemon is not running");
}

TEST(GuiIpcError, DisplayTexts) {
  EXPECT_EQ(GuiIpcError::io("Broken pipe").display(), "IPC error: Broken pipe");
  EXPECT_EQ(GuiIpcError::protocol("daemon closed connection").display(),
            "invalid response from daemon: daemon closed connection");
}

}  // namespace
}  // namespace orb::client
