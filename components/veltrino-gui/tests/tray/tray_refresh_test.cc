// The tray's refresh against a stand-in service on a real socket: which language the
// labels take, which entry is checked for each visibility, a check mark that outlives
// the service by no more than the snapshot time-to-live, a snapshot never answered
// (one warning, the connection dropped), a wake-up that runs a pass at once, and the
// menu's visibility change with each way it fails.
#include "orb/gui/tray/tray_refresh.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orb/log/capture_sink.h"
#include "orb/proto/record_encode.h"
#include "support/desktop_rig.h"
#include "support/scripted_service.h"

namespace orb::gui::tray {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ServiceRule;

// What the passes did to the menu, in order.
struct RecordedMenu final : TrayMenuEntries {
  std::vector<TrayMenuTexts> labels;
  std::vector<std::string> checks;
  void relabel(const TrayMenuTexts& texts) override { labels.push_back(texts); }
  void set_visibility_checks(std::string_view visibility) override { checks.emplace_back(visibility); }
};

std::string language_reply(const std::string& value_json) {
  return test::response_line(R"({"type":"setting_value","key":"language","value":)" + value_json + "}");
}

std::string snapshot_reply(const std::string& visibility) {
  proto::StateSnapshot snapshot;
  snapshot.connectivity = "online";
  snapshot.visibility = visibility;
  return test::response_line(R"({"type":"snapshot","snapshot":)" + proto::encode_to_string(snapshot) + "}");
}

const TrayMenuTexts kEnglish = tray_menu_texts({}, i18n::Language::English);
const TrayMenuTexts kGerman = tray_menu_texts({}, i18n::Language::German);

class TrayRefreshPasses : public ::testing::Test {
 protected:
  std::unique_ptr<test::ScriptedService> serve(std::vector<ServiceRule> rules) {
    return folders_.serve_rules(std::move(rules));
  }
  void run(asio::awaitable<void> body) {
    auto future = asio::co_spawn(io_, std::move(body), asio::use_future);
    io_.restart();
    io_.run();
    future.get();
  }
  void drop_connection() {
    auto slot = path_.ipc_connection.try_lock();
    ASSERT_TRUE(slot);
    (**slot).reset();
  }
  bool connection_cached() {
    auto slot = path_.ipc_connection.try_lock();
    return slot && (**slot).has_value();
  }
  TrayRefresh refresh(rt::Clock& clock, std::optional<std::string> locale = std::nullopt,
                      TrayRefreshTiming timing = {}) {
    return TrayRefresh(path_, clock, menu_, std::move(locale), timing);
  }

  asio::io_context io_;
  test::ServiceFolders folders_{"vtray"};
  asio::thread_pool blocking_{1};
  link::IpcRequestPath path_{blocking_, folders_.paths()};
  RecordedMenu menu_;
  rt::SteadyClock steady_;
  log::ScopedCapture capture_{log::LevelFilter::Warn};
};

TEST_F(TrayRefreshPasses, LabelsFollowTheSettingThenTheLocaleAndChecksFollowTheVisibility) {
  struct Case {
    std::string name;
    std::optional<std::string> language_reply;  // none: the service has no answer to it
    std::optional<std::string> locale;
    std::string visibility;
    TrayMenuTexts labels;
    std::string checked;
  };
  const std::vector<Case> cases = {
      {"setting de", language_reply(R"("de")"), std::nullopt, "contacts_only", kGerman, "contacts_only"},
      {"setting beats locale", language_reply(R"("en-GB")"), "de_DE.UTF-8", "everyone", kEnglish, "everyone"},
      {"no setting, locale", language_reply("null"), "de_AT.UTF-8", "none", kGerman, "none"},
      {"setting error, locale", test::response_line(R"({"type":"error","message":"no such key"})"), "de", "none",
       kGerman, "none"},
      {"unknown setting", language_reply(R"("fr")"), std::nullopt, "everyone", kEnglish, "everyone"},
      {"unknown visibility", language_reply("null"), std::nullopt, "sideways", kEnglish, "sideways"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ServiceRule> rules = {{R"("cmd":"get_snapshot")", snapshot_reply(c.visibility)}};
    if (c.language_reply) rules.push_back({R"("cmd":"get_setting","key":"language")", *c.language_reply});
    auto service = serve(rules);
    menu_.labels.clear();
    menu_.checks.clear();
    drop_connection();
    auto pass = refresh(steady_, c.locale);
    run(pass.pass());
    ASSERT_EQ(menu_.labels.size(), 1u);
    EXPECT_EQ(menu_.labels[0].visible_to, c.labels.visible_to);
    EXPECT_EQ(menu_.labels[0].contacts, c.labels.contacts);
    EXPECT_EQ(menu_.labels[0].quit, c.labels.quit);
    // A visibility read, whatever its text, is no staleness: one setting of the marks.
    EXPECT_EQ(menu_.checks, std::vector<std::string>{c.checked});
  }
}

TEST_F(TrayRefreshPasses, WithoutAServiceNothingIsCheckedAndOnlyTheVisibilityReadWarns) {
  auto pass = refresh(steady_, "de_DE");
  run(pass.pass());
  ASSERT_EQ(menu_.labels.size(), 1u);
  EXPECT_EQ(menu_.labels[0], kGerman);
  EXPECT_EQ(menu_.checks, std::vector<std::string>{""});
  const auto warnings = capture_.find("failed to connect to daemon for visibility read");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("error"), "veltrino daemon is not running");
  EXPECT_EQ(capture_.events().size(), 1u);
}

TEST_F(TrayRefreshPasses, ACheckMarkOutlivesTheServiceByNoMoreThanTheTimeToLive) {
  rt::ManualClock clock;
  auto service = serve({{R"("cmd":"get_setting")", language_reply("null")},
                        {R"("cmd":"get_snapshot")", snapshot_reply("everyone")}});
  auto pass = refresh(clock);
  run(pass.pass());
  EXPECT_EQ(menu_.checks, std::vector<std::string>{"everyone"});
  service.reset();
  // The read fails on the dead connection, then on no service: the mark stays up to 8 s.
  clock.advance(4s);
  run(pass.pass());
  clock.advance(4s);
  run(pass.pass());
  EXPECT_EQ(menu_.checks, std::vector<std::string>{"everyone"});
  EXPECT_EQ(capture_.find("failed to read visibility via IPC").size(), 1u);
  EXPECT_EQ(capture_.find("failed to connect to daemon for visibility read").size(), 1u);
  clock.advance(1ms);
  run(pass.pass());
  EXPECT_EQ(menu_.checks, (std::vector<std::string>{"everyone", ""}));
  // The service comes back: its visibility is checked again.
  service = serve({{R"("cmd":"get_setting")", language_reply("null")},
                   {R"("cmd":"get_snapshot")", snapshot_reply("none")}});
  clock.advance(2s);
  run(pass.pass());
  EXPECT_EQ(menu_.checks, (std::vector<std::string>{"everyone", "", "none"}));
}

TEST_F(TrayRefreshPasses, ASnapshotNeverAnsweredWarnsOnceAndDropsTheConnection) {
  auto service = serve({{R"("cmd":"get_setting")", language_reply(R"("de")")}});
  auto pass = refresh(steady_, std::nullopt, {2000ms, 200ms});
  run(pass.pass());
  EXPECT_EQ(menu_.labels.at(0), kGerman);
  EXPECT_EQ(menu_.checks, std::vector<std::string>{""});
  const auto warnings = capture_.find("daemon did not answer GetSnapshot within ttl; dropping cached IPC connection");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("ttl_ms"), "200");
  EXPECT_FALSE(connection_cached());
  // The next pass starts on a connection of its own.
  run(pass.pass());
  EXPECT_EQ(service->connections(), 2u);
}

// A front-end request the service leaves unanswered holds the connection: the pass gives
// up its turn after the ttl, the mark falls on time, and the holder keeps the connection.
TEST_F(TrayRefreshPasses, APassKeptFromTheConnectionPastTheTimeToLiveGivesUpItsTurn) {
  auto service = serve({{R"("cmd":"get_setting")", language_reply(R"("de")")},
                        {R"("cmd":"get_snapshot")", snapshot_reply("everyone")}});
  auto pass = refresh(steady_, std::nullopt, {2000ms, 200ms});
  run(pass.pass());
  EXPECT_EQ(menu_.checks, std::vector<std::string>{"everyone"});
  {
    auto held = path_.ipc_connection.try_lock();
    ASSERT_TRUE(held);
    // Each read waits out the ttl for its turn: the last read is then older than the ttl.
    run(pass.pass());
  }
  EXPECT_EQ(menu_.checks, (std::vector<std::string>{"everyone", ""}));
  EXPECT_EQ(menu_.labels.back(), kEnglish) << "no language read: the locale's";
  const auto warnings = capture_.find("daemon did not answer an earlier request within ttl; visibility read skipped");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("ttl_ms"), "200");
  EXPECT_TRUE(connection_cached());
  EXPECT_EQ(service->connections(), 1u);
  // Its turn comes again with the next pass.
  run(pass.pass());
  EXPECT_EQ(menu_.checks.back(), "everyone");
}

TEST_F(TrayRefreshPasses, ALanguageReadNeverAnsweredDropsTheConnectionWithoutAWarning) {
  auto service = serve({{R"("cmd":"get_snapshot")", snapshot_reply("none")}});
  auto pass = refresh(steady_, "de", {2000ms, 200ms});
  run(pass.pass());
  EXPECT_EQ(menu_.labels.at(0), kGerman);
  EXPECT_EQ(menu_.checks, std::vector<std::string>{"none"});
  EXPECT_TRUE(capture_.events().empty());
  // The snapshot went out on a second connection: the first held the lost reply.
  EXPECT_EQ(service->connections(), 2u);
}

TEST_F(TrayRefreshPasses, AWakeUpRunsAPassBeforeTheIntervalEnds) {
  rt::ManualClock clock;
  auto service = serve({{R"("cmd":"get_setting")", language_reply("null")},
                        {R"("cmd":"get_snapshot")", snapshot_reply("contacts_only")}});
  TrayRefreshSignal signal(0);
  auto task = refresh(clock);
  asio::co_spawn(io_, task.tray_refresh_task(signal.subscribe()), asio::detached);
  auto run_until = [&](auto done) {
    return test::TestDesktop::wait_until([&] {
      io_.restart();
      io_.run_for(10ms);
      return done();
    });
  };
  // Nothing before the interval or a wake-up.
  ASSERT_TRUE(run_until([&] { return clock.sleepers() > 0; }));
  EXPECT_TRUE(menu_.checks.empty());
  wake_tray_refresh(signal);
  wake_tray_refresh(signal);
  ASSERT_TRUE(run_until([&] { return menu_.checks.size() == 1 && clock.sleepers() > 0; }));
  EXPECT_EQ(menu_.checks.back(), "contacts_only");
  // Two wake-ups given together are one pass; the interval gives the next.
  io_.restart();
  io_.run_for(50ms);
  EXPECT_EQ(menu_.checks.size(), 1u);
  clock.advance(2s);
  ASSERT_TRUE(run_until([&] { return menu_.checks.size() == 2; }));
  clock.abort_sleepers();
  io_.restart();
  io_.run_for(10ms);
}

TEST_F(TrayRefreshPasses, AVisibilityChangeIsSentOnceAndEachFailureIsLogged) {
  struct Case {
    std::string name;
    std::optional<std::string> reply;  // none: no service
    std::string logged;                // empty: nothing logged
  };
  const std::vector<Case> cases = {
      {"ok", test::response_line(R"({"type":"ok"})"), ""},
      {"no service", std::nullopt, "daemon unreachable: veltrino daemon is not running"},
      {"refused", test::response_line(R"({"type":"error","message":"bad mode"})"), "bad mode"},
      {"other reply", language_reply("null"), "unexpected daemon response: SettingValue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    drop_connection();
    std::unique_ptr<test::ScriptedService> service;
    if (c.reply) service = serve({{R"("cmd":"set_visibility")", *c.reply}});
    run(tray_visibility_change_task(path_, "contacts_only"));
    const auto errors = capture_.find("visibility change failed");
    if (c.logged.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].field("error").value_or("").substr(0, c.logged.size()), c.logged);
    }
    if (service) {
      EXPECT_EQ(service->requests(), std::vector<std::string>{R"({"cmd":"set_visibility","mode":"contacts_only"})"});
    }
  }
}

}  // namespace
}  // namespace orb::gui::tray
