// The program's own reports: `veltrino` alone on a test desktop in a device of the test
// LAN, a rule-mode stand-in for the service on its socket when a case wants one, and
// VELTRINO_CRASH_DSN naming the account test server's report sink on the device's
// loopback. Nothing leaves before the first connection has told the consent; after it an
// ERROR log event goes unless the stored setting is "false", and the record of an earlier
// run's crash goes at that first connection.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "orb/proto/paths.h"
#include "support/desktop_rig.h"
#include "support/gui_process.h"
#include "support/lone_program.h"
#include "support/scripted_service.h"
#include "support/signaling_test_server.h"
#include "support/test_lan.h"

namespace orb::gui {
namespace {

using orb::test::GuiProcess;
using orb::test::ServiceRule;
using orb::test::TestDesktop;
using namespace std::chrono_literals;

const std::string kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kCannotConnect = "cannot connect to daemon for events";

class GuiReports : public test::LoneProgram {
 protected:
  void SetUp() override {
    auto created = orb::test::TestLan::create(1);
    ASSERT_TRUE(created) << created.error();
    lan_.emplace(std::move(*created));
    server_ = orb::test::SignalingTestServer::start();
    auto port = server_->listen_in_namespace(lan_->netns_path(1));
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    start_desktop(lan_->netns_path(1));
  }

  // A stand-in whose auto_send_diagnostics holds `consent` (null: unset).
  void serve(const std::string& consent) {
    LoneProgram::serve(
        {ServiceRule{R"("key":"auto_send_diagnostics")",
                     orb::test::response_line(R"({"type":"setting_value","key":"auto_send_diagnostics","value":)" +
                                              consent + "}")},
         ServiceRule{R"("cmd":"get_setting")",
                     orb::test::response_line(R"({"type":"setting_value","key":"k","value":null})")},
         ServiceRule{R"("cmd":")", orb::test::response_line(R"({"type":"ok"})")}});
  }

  void start_program() {
    LoneProgram::start_program(
        {{"VELTRINO_CRASH_DSN", "http://" + kKey + "@127.0.0.1:" + std::to_string(port_) + "/7"}});
  }

  bool logged(const std::string& text, std::size_t times = 1) {
    return TestDesktop::wait_until([&] {
      const auto output = gui_->child().stderr_text();
      std::size_t count = 0;
      for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++count;
      return count >= times;
    });
  }

  std::vector<orb::test::RecordedRequest> reports() { return server_->account()->requests_to("POST", "/reports/7"); }
  std::vector<orb::test::RecordedRequest> wait_reports(std::size_t count) {
    TestDesktop::wait_until([&] { return reports().size() >= count; }, 60s);
    return reports();
  }

  std::vector<std::filesystem::path> crash_files() const {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (std::filesystem::directory_iterator it(data_ / "crashes", error), end; !error && it != end;
         it.increment(error))
      files.push_back(it->path());
    return files;
  }

  // The stand-in goes: the bridge loses its connection and logs its ERROR on the retry.
  // First an event pushed by the stand-in must reach the page: the bridge reads events
  // only once it has stored the consent it read, so the ERROR meets a settled switch.
  void lose_the_service() {
    ASSERT_NO_FATAL_FAILURE(wait_events_reach_the_page());
    service_.reset();
    std::filesystem::remove(socket_path());
    ASSERT_TRUE(logged(kCannotConnect)) << gui_->child().stderr_text();
  }

  std::optional<orb::test::TestLan> lan_;
  std::unique_ptr<orb::test::SignalingTestServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(GuiReports, BeforeTheFirstConnectionNothingIsSent) {
  start_program();
  ASSERT_TRUE(logged(kCannotConnect, 2)) << gui_->child().stderr_text();
  // The second failure came after the first had its chance to leave.
  EXPECT_TRUE(reports().empty());
}

TEST_F(GuiReports, AfterAConnectionWithTheSettingUnsetAnErrorIsSent) {
  serve("null");
  start_program();
  ASSERT_TRUE(logged("event bridge connected to daemon")) << gui_->child().stderr_text();
  lose_the_service();
  const auto sent = wait_reports(1);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].headers.at("x-veltrino-report-key"), kKey);
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["release"], "veltrino-app@0.1.5");
  EXPECT_EQ(body["level"], "error");
  EXPECT_EQ(body["exception"][0]["value"], kCannotConnect) << body.dump();
}

TEST_F(GuiReports, WithFalseStoredNothingIsSent) {
  serve(R"("false")");
  start_program();
  ASSERT_TRUE(logged("event bridge connected to daemon")) << gui_->child().stderr_text();
  lose_the_service();
  ASSERT_TRUE(logged(kCannotConnect, 2)) << gui_->child().stderr_text();
  EXPECT_TRUE(reports().empty());
}

TEST_F(GuiReports, AnEarlierRunsCrashIsSentAtTheFirstConnection) {
  start_program();
  ASSERT_TRUE(logged(kCannotConnect)) << gui_->child().stderr_text();
  ASSERT_TRUE(gui_->child().send_signal(SIGSEGV));
  const auto status = gui_->child().wait_exit(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, orb::test::ExitStatus::killed_by(SIGSEGV));
  gui_.reset();
  ASSERT_EQ(crash_files().size(), 1u);
  EXPECT_EQ(std::filesystem::status(crash_files()[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(reports().empty());

  start_program();
  // Not at the start: the consent is not known yet.
  ASSERT_TRUE(logged(kCannotConnect)) << gui_->child().stderr_text();
  EXPECT_TRUE(reports().empty());
  serve("null");
  const auto sent = wait_reports(1);
  ASSERT_FALSE(sent.empty());
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["message"], "crash: SIGSEGV");
  EXPECT_EQ(body["release"], "veltrino-app@0.1.5");
  EXPECT_TRUE(crash_files().empty());
}

TEST_F(GuiReports, AnEarlierRunsCrashGoesUnsentWhenTheFirstConnectionSaysNo) {
  start_program();
  ASSERT_TRUE(logged(kCannotConnect)) << gui_->child().stderr_text();
  ASSERT_TRUE(gui_->child().send_signal(SIGSEGV));
  ASSERT_TRUE(gui_->child().wait_exit(60s));
  gui_.reset();
  ASSERT_EQ(crash_files().size(), 1u);

  serve(R"("false")");
  start_program();
  ASSERT_TRUE(logged("event bridge connected to daemon")) << gui_->child().stderr_text();
  EXPECT_TRUE(TestDesktop::wait_until([&] { return crash_files().empty(); }));
  EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace orb::gui
