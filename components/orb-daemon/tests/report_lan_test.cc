// Reports end to end: orb-daemon in a namespace of its own (or two on the test LAN), the
// account test server on its loopback with the report sink on the same port, and
// VELTRINO_CRASH_DSN naming that sink. What the sink receives is checked: recorded
// failures three times an hour, nothing without consent, the record of a crash on the
// next start, nothing at all for an address that does not parse, and the figures of a
// finished send.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "cli_terminal.h"
#include "daemon_options.h"
#include "lan_device.h"
#include "support/sanitizers.h"
#include "support/signaling_test_server.h"
#include "support/temp_dir.h"
#include "support/test_lan.h"

namespace orb::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// This is an upper limit, not a delay: the polling loops below leave as soon as their condition
// holds, so a passing test rarely gets near it.
constexpr auto kWait = 60s;
// Goes into the sink address as the user part and has to come back in the x-veltrino-report-key
// header of a report.
const std::string kKey = "0123456789abcdef0123456789abcdef";

class ReportLan : public ::testing::Test {
 protected:
  // Has to run before start(), which takes the namespace from `lan` and the port from `ports`. One
  // server listens in all the namespaces, so the reports of both devices end up in the same list.
  // Devices are numbered from 1.
  void make_lan(std::size_t count) {
    auto created = test::TestLan::create(count);
    ASSERT_TRUE(created) << created.error();
    lan.emplace(std::move(*created));
    server = test::SignalingTestServer::start();
    for (std::size_t number = 1; number <= count; ++number) {
      auto port = server->listen_in_namespace(lan->netns_path(number));
      ASSERT_TRUE(port) << port.error();
      ports[number] = *port;
    }
  }

  std::string sink_address(std::size_t number) const {
    return "http://" + kKey + "@127.0.0.1:" + std::to_string(ports.at(number)) + "/7";
  }

  // Service `number` with the sink as its report address (or `address` when given), on
  // the folders of an earlier run when `again`.
  LanDevice& start(std::size_t number, test::EnvChanges env = {}, std::optional<std::string> address = {},
                   const test::DaemonProcess* again = nullptr) {
    // The folders of `again` are taken over here, before the old entry is erased below, so `again`
    // must not depend on that entry for its lifetime.
    auto options = daemon_options();
    options.network_namespace = lan->netns_path(number);
    if (again) options.sharing_folders_of(*again);
    options.env = {{std::string(test::kServerUrlEnv), "http://127.0.0.1:" + std::to_string(ports.at(number))},
                   {"VELTRINO_CRASH_DSN", address ? *address : sink_address(number)},
                   {"VELTRINO_CRASH_ENV", "test"}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    // A map's emplace leaves an existing entry alone, so without this erase a second start would
    // return the old device. It also ends the life of that device: a reference from an earlier
    // start() of the same number dangles from here on.
    devices.erase(number);
    return devices.emplace(number, lan_device_start(std::move(options))).first->second;
  }

  CliRun cli(std::size_t number, std::vector<std::string> args, std::vector<std::string> passwords = {}) {
    return cli_on_terminal(devices.at(number).daemon, std::move(args), std::move(passwords), {}, kWait);
  }

  // The list covers the whole life of the server, so it goes on growing over restarts of a
  // service; a test that restarts counts the reports of both runs.
  std::vector<test::RecordedRequest> reports() { return server->account()->requests_to("POST", "/reports/7"); }

  // Waits until the sink holds at least `count` reports; what it holds then.
  std::vector<test::RecordedRequest> wait_reports(std::size_t count) {
    // On timeout the shorter list is returned without a failure, so callers check its size. It
    // also returns at the first moment the count is reached; a test that must rule out one more
    // report sleeps and reads again.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    auto seen = reports();
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      seen = reports();
    }
    return seen;
  }

  void fail_logins() {
    // The server is already running when its route table is changed, hence its mutex. From then on
    // a login is answered with status 500, which the service reports as auth.server_error.
    std::lock_guard lock(server->account()->mutex);
    server->account()->forced_routes["/auth/login"] = test::ForcedAnswer{500, R"({"message":"down"})"};
  }

  CliRun failing_login(std::size_t number) {
    // The address typed here is the one the redaction check searches for in the report bodies, so
    // the two have to stay the same.
    auto run = cli(number, {"login", "--email", "a@x.test"}, {"pw"});
    EXPECT_EQ(run.status, 1) << run.output;
    return run;
  }

  static std::vector<fs::path> crash_files(const fs::path& data_dir) {
    std::vector<fs::path> files;
    std::error_code error;
    // The error_code overloads do not throw. If the crashes folder does not exist, the constructor
    // sets `error`, the loop is never entered and the result is empty, so a missing folder and an
    // empty one look the same to the tests.
    for (fs::directory_iterator it(data_dir / "crashes", error), end; !error && it != end; it.increment(error))
      files.push_back(it->path());
    return files;
  }

  // Kills service `number` with SIGSEGV. With crash capture it ends by that signal;
  // without it, under the address sanitizer, the sanitizer's own handler ends it instead.
  void crash(std::size_t number, bool captured = true) {
    // The entry stays in `devices` after the process has ended, because the tests still ask it for
    // its data folder and restart() moves it out.
    auto& daemon = devices.at(number).daemon;
    ASSERT_TRUE(daemon.send_signal(SIGSEGV));
    // The exit is awaited before anyone looks at the crashes folder, since the record is written
    // while the process is dying.
    const auto status = daemon.wait_exit(kWait);
    ASSERT_TRUE(status);
#ifdef VELTRINO_ADDRESS_SANITIZER
    if (!captured) return;
#else
    (void)captured;
#endif
    EXPECT_EQ(*status, test::ExitStatus::killed_by(SIGSEGV));
  }

  // Service 1 started and crashed; its data folder, which holds the one record.
  fs::path crashed_service() {
    start(1);
    crash(1);
    const auto data_dir = devices.at(1).daemon.data_dir();
    // An EXPECT, as gtest's ASSERT macros return without a value and cannot be used in a function
    // that returns one. Tests that index into the files repeat the check as an ASSERT.
    EXPECT_EQ(crash_files(data_dir).size(), 1u);
    return data_dir;
  }

  // Service 1 started again on the folders of its last run.
  void restart() {
    // Moved out first because start() erases the entry of service 1; the process object has to
    // outlive that, as the new run works on its folders.
    previous.emplace(std::move(devices.at(1).daemon));
    start(1, {}, std::nullopt, &*previous);
  }

  // The build id `readelf -n` shows for the service's binary.
  static std::string build_id_of_service() {
    const std::string command = "readelf -n '" + std::string(ORB_DAEMON_PATH) + "'";
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char chunk[4096];
      for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, got);
      ::pclose(pipe);
    }
    // The text searched for is 10 characters long, so `start` is the first digit of the id: "Build
    // ID: ab12" and a newline give "ab12". If no newline follows, the length is far too large and
    // substr cuts it to the end of the text. No match at all, also when readelf could not be run,
    // gives an empty string.
    const auto at = text.find("Build ID: ");
    if (at == std::string::npos) return {};
    const auto start = at + 10;
    return text.substr(start, text.find('\n', start) - start);
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // services go before the server they talk to, and the server before the network it listens in.
  std::optional<test::TestLan> lan;
  std::unique_ptr<test::SignalingTestServer> server;
  std::map<std::size_t, std::uint16_t> ports;
  std::map<std::size_t, LanDevice> devices;
  std::optional<test::DaemonProcess> previous;  // a run whose folders a restart uses
};

TEST_F(ReportLan, AFailureIsReportedThreeTimesAnHourRedactedAndMarked) {
  make_lan(1);
  // The debug level is asked for because the end of this test searches the service's output for
  // the line about the held-back report.
  auto& service = start(1, {{"VELTRINO_LOG", "debug"}});
  fail_logins();
  for (int attempt = 0; attempt < 3; ++attempt) failing_login(1);
  const auto sent = wait_reports(3);
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& report : sent) {
    EXPECT_EQ(report.headers.at("x-veltrino-report-key"), kKey);
    EXPECT_EQ(report.body.find("a@x.test"), std::string::npos) << report.body;
    const auto body = nlohmann::json::parse(report.body);
    EXPECT_EQ(body["message"], "failure:auth.server_error");
    EXPECT_EQ(body["level"], "error");
    // The fingerprint is the bare failure code, so it is the same in all three reports.
    EXPECT_EQ(body["fingerprint"], nlohmann::json::array({"auth.server_error"}));
    EXPECT_EQ(body["release"], "orb-daemon@0.1.5");
    EXPECT_EQ(body["environment"], "test");
    EXPECT_EQ(body["tags"].size(), 5u) << body["tags"].dump();
    EXPECT_FALSE(body["tags"].contains("transport"));
    EXPECT_EQ(body["tags"]["platform"], "daemon");
    EXPECT_EQ(body["extra"]["_scrubbed_by"], "orb_proto::scrub_record");
    EXPECT_EQ(body["contexts"]["failure_record"]["code"], "auth.server_error");
    EXPECT_TRUE(body["contexts"].contains("diagnosis"));
    EXPECT_FALSE(body["contexts"]["diagnosis"].contains("params"));
  }
  // The fourth within the hour is held back, and says why.
  failing_login(1);
  // The command returning does not mean that the service's output has been read up to that line
  // yet, so the text is polled.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (service.daemon.stdout_text().find("report suppressed: rate limit") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(service.daemon.stdout_text().find("report suppressed: rate limit"), std::string::npos)
      << service.daemon.stdout_text();
  const auto text = service.daemon.stdout_text();
  // Cuts out the whole log line around the match: from behind the newline before it to the newline
  // after it. If the match is in the very first line, rfind gives npos, and adding 1 wraps to 0,
  // the start of the text.
  const auto line_start = text.rfind('\n', text.find("report suppressed: rate limit")) + 1;
  const auto line = text.substr(line_start, text.find('\n', line_start) - line_start);
  // The dash has to be the entire value, so it must be followed by a space or by the end of the
  // line; "peer=-x" would not pass.
  EXPECT_TRUE(line.ends_with(" peer=-") || line.find(" peer=- ") != std::string::npos) << line;
  EXPECT_EQ(reports().size(), 3u);
}

TEST_F(ReportLan, WithoutConsentNothingIsSentAndAnyOtherValueConsents) {
  make_lan(1);
  start(1);
  fail_logins();
  ASSERT_EQ(cli(1, {"config", "set", "auto_send_diagnostics", "false"}).status, 0);
  failing_login(1);
  // Differs from the value above by its capital letter alone, and that is enough to count as
  // consent.
  ASSERT_EQ(cli(1, {"config", "set", "auto_send_diagnostics", "False"}).status, 0);
  failing_login(1);
  // Reports leave in the order they were made: had the first been made, it would be here.
  const auto sent = wait_reports(1);
  ASSERT_EQ(sent.size(), 1u);
  // Leaves time for a second report that should not come; wait_reports() has returned at the first
  // one.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(ReportLan, ACrashIsRecordedAndSentOnTheNextStart) {
  make_lan(1);
  const auto data_dir = crashed_service();
  const auto files = crash_files(data_dir);
  ASSERT_EQ(files.size(), 1u);
  struct stat metadata {};
  ASSERT_EQ(::stat(files[0].c_str(), &metadata), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(metadata.st_mode & 0777, 0600u);

  restart();
  const auto sent = wait_reports(1);
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["message"], "crash: SIGSEGV");
  EXPECT_EQ(body["level"], "fatal");
  EXPECT_EQ(body["release"], "orb-daemon@0.1.5");
  bool service_module = false;
  for (const auto& module : body["modules"]) {
    // A module is known by its name or, where it has none, by its file. Neither may contain a
    // slash, so no folder of the machine shows up in the report.
    const std::string name = module.value("name", module.value("file", ""));
    EXPECT_EQ(name.find('/'), std::string::npos) << module.dump();
    if (name == "orb-daemon") {
      service_module = true;
      // The build id ties the report to the exact binary; it is compared with what readelf finds
      // in the file that was started.
      EXPECT_EQ(module.value("build_id", ""), build_id_of_service()) << module.dump();
    }
  }
  EXPECT_TRUE(service_module) << body["modules"].dump();
  // Read without waiting, so the record has to be gone by the time the sink holds its report.
  EXPECT_TRUE(crash_files(data_dir).empty());
}

TEST_F(ReportLan, OfSixCrashRecordsTheNewestFiveAreSentAndNoneIsKept) {
  make_lan(1);
  const auto data_dir = crashed_service();
  const auto files = crash_files(data_dir);
  ASSERT_EQ(files.size(), 1u);
  // Five older runs of the same program crashed the same way.
  const std::string name = files[0].filename().string();
  // The digits behind the last dash are the time in milliseconds, and stoull stops at the dot:
  // orb-daemon-812-1700000000000.crash gives 1700000000000. The copies are dated 1000 to 5000 ms
  // earlier, which makes the real record the newest of six.
  const auto dash = name.rfind('-');
  const std::uint64_t ms = std::stoull(name.substr(dash + 1));
  for (std::uint64_t earlier = 1; earlier <= 5; ++earlier) {
    fs::copy_file(files[0], data_dir / "crashes" / ("orb-daemon-" + std::to_string(earlier) + "-" +
                                                    std::to_string(ms - earlier * 1000) + ".crash"));
  }
  restart();
  EXPECT_EQ(wait_reports(5).size(), 5u);
  EXPECT_TRUE(crash_files(data_dir).empty());
  // The wait above ends at the fifth report; this pause gives a sixth the chance to show itself.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(reports().size(), 5u);
}

TEST_F(ReportLan, ACrashWithoutConsentIsDeletedUnsent) {
  make_lan(1);
  start(1);
  ASSERT_EQ(cli(1, {"config", "set", "auto_send_diagnostics", "false"}).status, 0);
  crash(1);
  const auto data_dir = devices.at(1).daemon.data_dir();
  // The record is written even though consent was withdrawn before the crash. Consent decides at
  // the next start what becomes of it.
  ASSERT_EQ(crash_files(data_dir).size(), 1u);
  restart();
  // Checked straight after the restart with no polling, so the deletion has to be finished once
  // the service counts as started.
  EXPECT_TRUE(crash_files(data_dir).empty());
  // With consent back, a failure is the first thing the sink receives.
  ASSERT_EQ(cli(1, {"config", "set", "auto_send_diagnostics", "true"}).status, 0);
  fail_logins();
  failing_login(1);
  const auto sent = wait_reports(1);
  ASSERT_EQ(sent.size(), 1u);
  // The sink's list starts with the failure, which shows that the restart did not send the crash
  // ahead of it.
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)["message"], "failure:auth.server_error");
}

TEST_F(ReportLan, AnAddressThatDoesNotParseSendsNothingAndCapturesNoCrash) {
  make_lan(1);
  // Blank text, a path of x where the working address has 7, and ftp where it has http. Each round
  // starts a new service on folders of its own, while the sink's list carries over, so a report
  // from an earlier round would fail a later one too.
  for (const std::string& address : {std::string("   "), "http://" + kKey + "@127.0.0.1/x", "ftp://" + kKey + "@127.0.0.1/7"}) {
    SCOPED_TRACE("'" + address + "'");
    start(1, {}, address);
    fail_logins();
    failing_login(1);
    crash(1, false);
    EXPECT_TRUE(crash_files(devices.at(1).daemon.data_dir()).empty());
    EXPECT_TRUE(reports().empty());
  }
}

TEST_F(ReportLan, AFinishedSendReportsItsFiguresWithoutBreadcrumbs) {
  make_lan(2);
  // The blank address keeps the receiver from reporting. Both devices would share one sink, so
  // this is what makes the single report below the sender's.
  auto& receiver = start(2, {}, std::string("   "));
  auto& sender = start(1);
  // The send names the receiver by its device id, so the sender has to have discovered it first.
  ASSERT_TRUE(sender.lists(receiver.id, nullptr, kWait));
  const test::TempDir files("perf-files");
  const auto source = files / "figures.bin";
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before the send reads it.
  std::ofstream(source) << std::string(256 * 1024, 'f');
  const auto save = files / "saved";
  fs::create_directories(save);
  receiver.request(nlohmann::json{{"cmd", "set_setting"}, {"key", "save_dir"}, {"value", save.string()}}.dump());
  // Takes the module's own answer out of its envelope. Any other reply, such as an error, is
  // handed back whole, so the check that follows can print it.
  const auto share = [](LanDevice& device, const nlohmann::json& payload) {
    const auto data = device.request(
        nlohmann::json{{"cmd", "module"}, {"module", "share"}, {"payload", payload}}.dump());
    return data.value("type", "") == "module" ? data["payload"] : data;
  };
  const auto started = share(sender, {{"cmd", "send"}, {"device_id", receiver.id}, {"file", source.string()}});
  ASSERT_EQ(started.value("type", ""), "transfer_started") << started.dump();
  std::string offered;
  // Other events may arrive first and are passed over. The type is tested before the payload is
  // touched, and the transfer id to accept is taken from the receiver's own event.
  ASSERT_TRUE(receiver.wait_for([&](const nlohmann::json& event) {
    if (event.value("type", "") != "module" || event["payload"].value("type", "") != "incoming_transfer") return false;
    offered = event["payload"].value("transfer_id", "");
    return true;
  }, kWait));
  share(receiver, {{"cmd", "accept"}, {"transfer_id", offered}, {"save_path", nullptr}});
  const auto sent = wait_reports(1);
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body);
  // A search backwards from position 0 can match at 0 alone, so this tests that the message starts
  // with the prefix; what follows it is left open.
  EXPECT_EQ(body["message"].get<std::string>().rfind("transfer_performance:", 0), 0u) << body.dump();
  EXPECT_EQ(body["level"], "info");
  EXPECT_TRUE(body["contexts"]["transfer_perf"]["corpus"].is_null());
  EXPECT_EQ(body["contexts"]["transfer_perf"]["total_bytes"], 256 * 1024);
  EXPECT_TRUE(body["breadcrumbs"].empty()) << body["breadcrumbs"].dump();
}

}  // namespace
}  // namespace orb::daemon
