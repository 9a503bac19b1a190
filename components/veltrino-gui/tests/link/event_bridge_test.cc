// The event bridge in-process, against a recording host and a manual clock: the popup
// gate, the consent switch, the waits between attempts and the reconnect after a loss.
#include "orb/gui/link/event_bridge.h"
#include "orb/gui/link/ipc_request_path.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <deque>
#include <thread>

#include "orb/log/capture_sink.h"
#include "orb/proto/ipc_decode.h"
#include "orb/rt/test_support.h"
#include "support/scripted_service.h"

namespace orb::gui::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using client::GuiIpcConnection;
using client::GuiIpcError;
using SettingRead = tl::expected<std::optional<std::string>, std::string>;

// Stands in for the windows and the service behind the bridge. Calls are recorded in order in the
// public members, and the answers come from the fields that a test sets before starting the
// coroutine. Nothing is locked, so handlers and checks have to run on the same thread.
class RecordingHost : public BridgeHost {
 public:
  std::vector<std::pair<std::string, nlohmann::json>> emitted;
  std::vector<std::string> popups;
  std::vector<std::string> settings_read;
  std::vector<bool> foreground_reports;
  std::vector<bool> crash_switch;
  std::vector<rt::Clock::time_point> attempts;
  // A key that is missing here reads as an unset setting, which is a success without a value. To
  // play a failed read, store an unexpected value under the key.
  std::map<std::string, SettingRead> settings;
  bool main_focused = false;
  bool any_focused = false;
  int ensures = 0;
  // May stay null; attempts are then not recorded.
  rt::Clock* clock = nullptr;
  // Connections handed out by connect(), in order; NotRunning once they are used up.
  std::function<asio::awaitable<tl::expected<GuiIpcConnection, GuiIpcError>>()> connector;

  tl::expected<void, std::string> emit(std::string_view name, const nlohmann::json& payload) override {
    emitted.emplace_back(std::string(name), payload);
    return {};
  }
  bool main_window_focused() override { return main_focused; }
  bool gui_window_focused() override { return any_focused; }
  void report_app_foreground(bool focused) override { foreground_reports.push_back(focused); }
  tl::expected<void, std::string> show_transfer_popup(const proto::Uuid&, const proto::TransferOffer&) override {
    popups.push_back("offer");
    return {};
  }
  tl::expected<void, std::string> show_auto_accepted_popup(const proto::Uuid&, const proto::TransferOffer&) override {
    popups.push_back("auto-accepted");
    return {};
  }
  // Records the call and then fails, so that tests can see what the bridge does when a popup
  // cannot open. The two offer popups succeed.
  tl::expected<void, std::string> show_text_popup(const std::string&, const std::string&) override {
    popups.push_back("text");
    return tl::unexpected(std::string("no popups yet"));
  }
  // The key is taken by value because a coroutine keeps its own copy of such a parameter, which
  // stays valid after the caller's string is gone.
  asio::awaitable<SettingRead> read_setting(std::string key) override {
    settings_read.push_back(key);
    auto found = settings.find(key);
    co_return found == settings.end() ? SettingRead{std::nullopt} : found->second;
  }
  asio::awaitable<tl::expected<GuiIpcConnection, GuiIpcError>> connect() override {
    // Noted before the connector runs, so the time is that of the attempt's start whether or not
    // it succeeds.
    if (clock) attempts.push_back(clock->now());
    if (connector) co_return co_await connector();
    co_return tl::unexpected(GuiIpcError::not_running());
  }
  // Counts the call and reports success without starting anything; the connect that follows can
  // still fail.
  asio::awaitable<tl::expected<void, std::string>> ensure_daemon() override {
    ++ensures;
    co_return tl::expected<void, std::string>{};
  }
  void set_crash_reporting(bool enabled) override { crash_switch.push_back(enabled); }

  // The payloads of the bridge-status events alone, in the order sent. Tests use their number as a
  // sign of progress.
  std::vector<nlohmann::json> statuses() const {
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : emitted)
      if (name == "bridge-status") out.push_back(payload);
    return out;
  }
};

// Data that does not decode makes value() throw, and a message that is no event makes std::get
// throw, so a mistyped row fails at once.
proto::IpcEvent event_of(const std::string& data) {
  auto message = proto::daemon_message_from_json(R"({"kind":"event","data":)" + data + "}");
  return std::get<proto::IpcEvent>(message.value().data);
}

const std::string kOffer =
    R"({"file_name":"a.txt","file_size":5,"chunk_size":65536,"total_chunks":1,"sender_device_id":"6f1b2c3d-0000-4000-8000-000000000001","sender_name":"Desk","file_count":1})";
// Built from kOffer, which has to stay above it: constants at namespace scope are initialised in
// the order they are written within a file.
const std::string kIncoming = R"({"type":"module","module":"share","payload":{"type":"incoming_transfer","transfer_id":"6f1b2c3d-0000-4000-8000-0000000000aa","offer":)" + kOffer + "}}";
const std::string kAutoAccepted = R"({"type":"module","module":"share","payload":{"type":"transfer_auto_accepted","transfer_id":"6f1b2c3d-0000-4000-8000-0000000000aa","offer":)" + kOffer + "}}";
const std::string kText = R"({"type":"module","module":"share","payload":{"type":"incoming_text","sender_name":"Desk","text":"hi"}})";

// Just the exact text "false" holds a popup back. "FALSE", "0", an unset setting and a failed read
// all let it open. Whatever the gate decides, the event itself is still emitted once.
TEST(EventBridgePopupGate, OpensAPopupOnlyWhenTheMainWindowIsUnfocusedAndPopupsAreNotOff) {
  struct Case {
    std::string name;
    std::string event;
    bool main_focused;
    std::optional<SettingRead> show_popup;  // none: unset
    std::vector<std::string> popups;
    // Whether the setting is looked up at all. A focused main window, or an event without a popup,
    // settles the matter before any read.
    bool setting_read;
  };
  const std::vector<Case> cases = {
      {"unset", kIncoming, false, std::nullopt, {"offer"}, true},
      {"false", kIncoming, false, SettingRead{"false"}, {}, true},
      {"FALSE", kIncoming, false, SettingRead{"FALSE"}, {"offer"}, true},
      {"0", kAutoAccepted, false, SettingRead{"0"}, {"auto-accepted"}, true},
      {"read error", kText, false, SettingRead{tl::unexpected(std::string("veltrino daemon is not running"))}, {"text"}, true},
      {"main focused", kIncoming, true, SettingRead{"true"}, {}, false},
      {"no popup kind", R"({"type":"resync"})", false, std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    RecordingHost host;
    host.main_focused = c.main_focused;
    // Leaves the map empty for an unset row, so read_setting answers with no value.
    if (c.show_popup) host.settings["show_popup"] = *c.show_popup;
    asio::io_context io;
    const proto::IpcEvent event = event_of(c.event);
    auto outcome = rt::testing::start(io, forward_daemon_event(host, event));
    io.run();
    // run() returns once no work is left, so a coroutine that got stuck would show here as not
    // done.
    ASSERT_TRUE(outcome->done) << c.name;
    // True is expected even for rows without a popup: the result is about the event having been
    // forwarded.
    EXPECT_TRUE(outcome->value && *outcome->value) << c.name;
    EXPECT_EQ(host.emitted.size(), 1u) << c.name;
    EXPECT_EQ(host.popups, c.popups) << c.name;
    EXPECT_EQ(!host.settings_read.empty(), c.setting_read) << c.name;
  }
}

// The gate is open here, since the main window is unfocused and the setting unset by default, and
// RecordingHost refuses the text popup. The refusal must leave one log record and must not turn
// the result into a failure.
TEST(EventBridgePopupGate, APopupThatCannotOpenIsLoggedAndTheEventStillCounts) {
  log::ScopedCapture capture;
  RecordingHost host;
  asio::io_context io;
  const proto::IpcEvent event = event_of(kText);
  auto outcome = rt::testing::start(io, forward_daemon_event(host, event));
  io.run();
  EXPECT_TRUE(outcome->value && *outcome->value);
  EXPECT_EQ(capture.find("failed to show text popup").size(), 1u);
}

// Runs the io_context (real sockets, a manual clock) until `done` holds or 20 s pass.
bool drive_until(asio::io_context& io, const std::function<bool()>& done) {
  // Measured on the real clock, because the manual one stands still unless a test moves it.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    // A poll that runs out of work leaves the context stopped, and later polls would then return
    // without running anything until it is restarted.
    io.restart();
    io.poll();
    // Gives the socket, the service and the blocking pool time to make progress between polls.
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// No connector is set, so each attempt fails as not running. The first comes at once and each of
// the seven steps brings one more, which makes eight attempts with seven gaps between them.
TEST(EventBridgeTask, WaitsTwiceAsLongAfterEachFailedAttemptUpToTheCap) {
  log::ScopedCapture capture;
  rt::ManualClock clock;
  RecordingHost host;
  host.clock = &clock;
  asio::io_context io;
  auto policy = proto::health_policy();
  // The expected waits below are worked out from these two numbers; a changed policy stops the
  // test here rather than as a puzzling list of waits.
  ASSERT_EQ(policy.backoff_start_ms, 2000u);
  ASSERT_EQ(policy.backoff_cap_ms, 30000u);
  rt::testing::start(io, event_bridge_task(host, clock, policy));
  // Runs the first attempt up to the point where the task waits on the clock.
  rt::testing::settle(io);
  for (int step = 0; step < 7; ++step) {
    ASSERT_TRUE(clock.next_deadline());
    // Moves the clock exactly to the next deadline, so the gap between two attempts equals the
    // wait the bridge chose.
    clock.advance(*clock.next_deadline() - clock.now());
    rt::testing::settle(io);
  }
  std::vector<std::int64_t> waits;
  for (std::size_t i = 1; i < host.attempts.size(); ++i)
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(host.attempts[i] - host.attempts[i - 1]).count());
  // 2, 4, 8 and 16 double each time; the next would be 32 s and is cut to the cap of 30 s, where
  // it stays.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{2, 4, 8, 16, 30, 30, 30}));
  // The service is ensured before every attempt, not just the first, and each failure also sends
  // its own status and log record.
  EXPECT_EQ(host.ensures, 8);
  EXPECT_EQ(host.statuses().size(), 8u);
  for (const auto& status : host.statuses()) EXPECT_EQ(status, nlohmann::json({{"connected", false}}));
  EXPECT_EQ(capture.find("cannot connect to daemon for events").size(), 8u);
  // The task is waiting for its next attempt; the wait is ended while the host and the clock still
  // exist.
  clock.abort_sleepers();
  rt::testing::settle(io);
}

// The cap applies to the doubled value: 16000 becomes 32000 and is cut to 30000, while 15000 lands
// on 30000 exactly.
TEST(EventBridgeDelay, DoublesToTheCapAndNeverOverflows) {
  EXPECT_EQ(next_bridge_retry_delay(2000, 30000), 4000u);
  EXPECT_EQ(next_bridge_retry_delay(16000, 30000), 30000u);
  EXPECT_EQ(next_bridge_retry_delay(15000, 30000), 30000u);
  // The input is 2^63. Doubled in 64 bits it would wrap to 0, and the bridge would retry without
  // any wait.
  EXPECT_EQ(next_bridge_retry_delay(std::numeric_limits<std::uint64_t>::max() / 2 + 1, 30000), 30000u);
}

// The bridge against a scripted service: what it does with each line, the consent after
// the connect, and the reconnect 2 s after the loss.
class EventBridgeOnSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.clock = &clock_;
    // The lambda is not a coroutine itself; it just passes on the awaitable, so no coroutine frame
    // depends on the lambda's captures.
    host_.connector = [this]() { return client::gui_ipc_connect(blocking_, paths_); };
  }
  std::unique_ptr<test::ScriptedService> serve(std::vector<test::Script> scripts) {
    return folders_.serve(std::move(scripts));
  }
  // Ends a wait that the bridge may still be in, while the host and the clock it uses are alive.
  void TearDown() override {
    clock_.abort_sleepers();
    rt::testing::settle(io_);
  }

  // The order of the members matters: paths_ refers into folders_, and io_ comes last so that it
  // is destroyed first, along with coroutines and sockets that still use the host, the clock and
  // the pool.
  test::ServiceFolders folders_{"vbr"};
  const proto::PathsEnvironment& paths_ = folders_.paths();
  asio::thread_pool blocking_{1};
  rt::ManualClock clock_;
  RecordingHost host_;
  asio::io_context io_;
};

// Two of the lines must leave no trace: the reply, and the event of a module other than share. The
// resync after the broken line must not appear either, because the connection is given up at that
// line.
TEST_F(EventBridgeOnSocket, ForwardsEventsIgnoresRepliesAndEndsTheConnectionAtABrokenLine) {
  log::ScopedCapture capture;
  using test::ScriptStep;
  // All six lines go out in one write, so the bridge has to split them itself. The pause keeps the
  // connection open afterwards, which makes the broken line, and not a close, the cause of the
  // loss.
  auto service = serve({{ScriptStep::write(test::event_line(R"({"type":"resync"})") +
                                           test::response_line(R"({"type":"ok"})") +
                                           test::event_line(R"({"type":"module","module":"paste","payload":{}})") +
                                           test::event_line(R"({"type":"connectivity_changed","connectivity":"online"})") +
                                           "not json\n" + test::event_line(R"({"type":"resync"})")),
                          ScriptStep::pause_for(10s)}});
  host_.any_focused = true;
  rt::testing::start(io_, event_bridge_task(host_, clock_, proto::health_policy()));
  // The second status is the disconnect, so everything the connection will bring has been handled
  // by then.
  ASSERT_TRUE(drive_until(io_, [&] { return host_.statuses().size() >= 2; }));
  std::vector<std::string> names;
  for (const auto& [name, payload] : host_.emitted) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"bridge-status", "resync", "connectivity-changed", "bridge-status"}));
  EXPECT_EQ(host_.statuses(), (std::vector<nlohmann::json>{{{"connected", true}}, {{"connected", false}}}));
  EXPECT_EQ(host_.foreground_reports, std::vector<bool>{true});
  // The consent setting is unset in this test, which counts as consent.
  EXPECT_EQ(host_.crash_switch, std::vector<bool>{true});
  const auto lost = capture.find("daemon connection lost, reconnecting...");
  ASSERT_EQ(lost.size(), 1u);
  // A result of 0 from rfind with position 0 means "starts with"; the rest of the text is the JSON
  // parser's own and is not compared.
  EXPECT_EQ(lost[0].field("error").value_or("").rfind("invalid response from daemon: invalid JSON: ", 0), 0u);
  // The next attempt comes 2 s after the loss.
  ASSERT_TRUE(drive_until(io_, [&] { return clock_.next_deadline().has_value(); }));
  // The connect succeeded, so the wait is the policy's first step of 2000 ms.
  EXPECT_EQ(*clock_.next_deadline() - clock_.now(), std::chrono::milliseconds(2000));
  // Still one: the manual clock has not moved, so the second attempt has not begun.
  EXPECT_EQ(host_.ensures, 1);
}

// Reporting is turned off by the exact text "false" and turned on by anything else that can be
// read, including no value. A failed read leaves the switch untouched, hence the empty list in the
// last row.
TEST_F(EventBridgeOnSocket, TheConsentSettingSetsTheCrashSwitchAtEachConnect) {
  struct Case {
    std::string name;
    std::optional<SettingRead> consent;
    std::vector<bool> expected;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, {true}},
      {"false", SettingRead{"false"}, {false}},
      {"FALSE", SettingRead{"FALSE"}, {true}},
      {"true", SettingRead{"true"}, {true}},
      {"read error", SettingRead{tl::unexpected(std::string("unexpected response"))}, {}},
  };
  using test::ScriptStep;
  for (const auto& c : cases) {
    // Host, context and clock are new for each row, so the recorded switches belong to that row
    // alone.
    RecordingHost host;
    host.connector = [this]() { return client::gui_ipc_connect(blocking_, paths_); };
    if (c.consent) host.settings["auto_send_diagnostics"] = *c.consent;
    // The service closes at once, so the status sequence of connected and then lost marks the end
    // of one full round.
    auto service = serve({{ScriptStep::close()}});
    asio::io_context io;
    rt::ManualClock clock;
    rt::testing::start(io, event_bridge_task(host, clock, proto::health_policy()));
    ASSERT_TRUE(drive_until(io, [&] { return host.statuses().size() >= 2; })) << c.name;
    EXPECT_EQ(host.crash_switch, c.expected) << c.name;
    clock.abort_sleepers();
    rt::testing::settle(io);
  }
}

// The bridge's connection and the request connection open at once on one stand-in: an
// event pushed to both reaches the windows once, through the bridge; the popup gate's
// setting read skips it on the request connection and gets its own reply.
TEST(EventBridgeBesideRequests, AnEventPushedToEveryConnectionIsForwardedOnceAndSkippedByRequests) {
  test::ServiceFolders folders{"vbq"};
  asio::thread_pool blocking(1);
  // The context before the path: its cached connection lives on it and goes before it.
  asio::io_context io;
  IpcRequestPath requests(blocking, folders.paths());
  // Replaces the map lookup with a real read over the request connection and keeps the rest of
  // RecordingHost, including the record of the keys that were read.
  class Host final : public RecordingHost {
   public:
    explicit Host(IpcRequestPath& requests) : requests_(requests) {}
    asio::awaitable<SettingRead> read_setting(std::string key) override {
      settings_read.push_back(key);
      co_return co_await gui_read_setting(requests_, std::move(key));
    }

   private:
    IpcRequestPath& requests_;
  } host(requests);
  host.connector = [&]() { return client::gui_ipc_connect(blocking, folders.paths()); };
  auto service = folders.serve_rules({
      {"auto_send_diagnostics", test::response_line(R"({"type":"setting_value","key":"auto_send_diagnostics","value":"false"})")},
      {"show_popup", test::response_line(R"({"type":"setting_value","key":"show_popup","value":null})"), 100ms},
  });
  rt::ManualClock clock;
  rt::testing::start(io, event_bridge_task(host, clock, proto::health_policy()));
  // The crash switch is set from a setting read over the request connection, so once it has a
  // value both connections are open and the push below can reach two.
  ASSERT_TRUE(drive_until(io, [&] { return !host.crash_switch.empty(); }));
  ASSERT_EQ(service->push(test::event_line(kIncoming)), 2u);
  ASSERT_TRUE(drive_until(io, [&] { return !host.popups.empty(); }));
  EXPECT_EQ(host.popups, std::vector<std::string>{"offer"});
  // Comes from the service's reply "false", which shows that the read really went over the socket.
  EXPECT_EQ(host.crash_switch, std::vector<bool>{false});
  std::size_t incoming = 0;
  for (const auto& emitted : host.emitted) incoming += emitted.first == "incoming-transfer";
  EXPECT_EQ(incoming, 1u);
  const auto by_connection = service->requests_by_connection();
  // The bridge connects first, so it has index 0; the request connection is opened by the consent
  // read that follows.
  ASSERT_EQ(by_connection.size(), 2u);
  EXPECT_TRUE(by_connection[0].empty()) << "nothing is ever written on the bridge's connection";
  // Both reads share one connection: the event that arrived between them neither broke it nor was
  // taken for a reply.
  EXPECT_EQ(by_connection[1], (std::vector<std::string>{R"({"cmd":"get_setting","key":"auto_send_diagnostics"})",
                                                        R"({"cmd":"get_setting","key":"show_popup"})"}));
  clock.abort_sleepers();
  rt::testing::settle(io);
}

}  // namespace
}  // namespace orb::gui::link
