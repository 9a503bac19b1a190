// The program's icon in the notification area, in the real program on a test desktop:
// a watcher of the test's own on the desktop's private bus takes the registration, reads
// the item's properties and clicks it as a panel would. A left click toggles the tray
// popover near the click; with no watcher, or no host behind it, the program has no tray
// that run and shows its main window even when started minimised; a watcher that comes
// back (a panel restart) is registered with again. The menu's labels follow the user's
// language setting and its check mark the visibility the service reports.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "support/desktop_rig.h"
#include "support/gui_process.h"
#include "support/lone_program.h"
#include "support/tray_panel.h"
#include "support/scripted_service.h"
#include "support/status_notifier_watcher.h"

namespace orb::gui {
namespace {

using orb::test::StatusNotifierWatcher;
using orb::test::TestDesktop;

class GuiTray : public test::LoneProgram {
 protected:
  void SetUp() override {
    start_desktop();
    serve({
        {R"("cmd":"get_setting")", orb::test::response_line(R"({"type":"setting_value","key":"k","value":null})")},
        {R"("cmd":")", orb::test::response_line(R"({"type":"ok"})")},
    });
  }

  void start_watcher(bool host_registered) {
    watcher_ = orb::test::start_watcher(*desktop_, host_registered);
    ASSERT_TRUE(watcher_);
  }

  void start_and_load() {
    start_program();
    ASSERT_TRUE(gui_->wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;"))
        << gui_->child().stderr_text();
  }

  // Waits until the popover is shown at (x, y), or hidden when no position is given.
  void expect_popover(std::optional<std::pair<int, int>> at) {
    nlohmann::json last;
    const bool held = TestDesktop::wait_until([&] {
      last = gui_->window("tray-popover");
      if (!at) return last.is_object() && last["visible"] == false;
      return last.is_object() && last["visible"] == true && last["x"] == at->first && last["y"] == at->second;
    });
    EXPECT_TRUE(held) << last.dump() << "\n" << gui_->child().stderr_text();
  }

  std::vector<std::string> menu_lines(const std::string& item, std::map<std::string, int>* ids = nullptr) {
    return orb::test::menu_lines(*watcher_, item, ids);
  }

  std::unique_ptr<StatusNotifierWatcher> watcher_;
};

TEST_F(GuiTray, TheItemRegistersAndALeftClickTogglesThePopover) {
  ASSERT_NO_FATAL_FAILURE(start_watcher(true));
  ASSERT_NO_FATAL_FAILURE(start_and_load());
  std::vector<std::string> registered;
  ASSERT_TRUE(TestDesktop::wait_until([&] { return !(registered = watcher_->registrations()).empty(); }))
      << gui_->child().stderr_text();
  const std::string item = registered.front();
  EXPECT_EQ(item, "org.kde.StatusNotifierItem-" + std::to_string(gui_->child().pid()) + "-1");
  EXPECT_EQ(gui_->window("main")["visible"], false) << "started minimised with a tray";

  const std::pair<const char*, const char*> properties[] = {
      {"Category", "'ApplicationStatus'"}, {"Id", "'veltrino'"},   {"Title", "'Veltrino'"},
      {"Status", "'Active'"},              {"ItemIsMenu", "false"},
  };
  for (const auto& [name, value] : properties) {
    EXPECT_EQ(watcher_->item_property(item, name).value_or("none"), value) << name;
  }
  const auto icon = watcher_->item_property(item, "IconPixmap").value_or("");
  EXPECT_EQ(icon.rfind("[(32, 32, [", 0), 0u) << icon.substr(0, 60);

  ASSERT_TRUE(watcher_->call_item(item, "Activate", 1500, 20));
  expect_popover(std::pair{1310, 28});
  ASSERT_TRUE(watcher_->call_item(item, "Activate", 1500, 20));
  expect_popover(std::nullopt);
  // In the lower half of the screen it opens above the click.
  ASSERT_TRUE(watcher_->call_item(item, "Activate", 1500, 1000));
  expect_popover(std::pair{1310, 412});
  // The other clicks do nothing.
  ASSERT_TRUE(watcher_->call_item(item, "SecondaryActivate", 10, 10));
  ASSERT_TRUE(watcher_->call_item(item, "ContextMenu", 10, 10));
  expect_popover(std::pair{1310, 412});

  // The panel restarts: its new watcher hears from the item again.
  watcher_.reset();
  ASSERT_NO_FATAL_FAILURE(start_watcher(true));
  EXPECT_TRUE(TestDesktop::wait_until([&] { return watcher_->registrations() == std::vector<std::string>{item}; }))
      << ::testing::PrintToString(watcher_->registrations()) << "\n" << gui_->child().stderr_text();
}

TEST_F(GuiTray, TheMenuNamesTheComputerAndItsEntriesAct) {
  ASSERT_NO_FATAL_FAILURE(start_watcher(true));
  ASSERT_NO_FATAL_FAILURE(start_and_load());
  ASSERT_TRUE(TestDesktop::wait_until([&] { return !watcher_->registrations().empty(); }));
  const std::string item = watcher_->registrations().front();
  EXPECT_EQ(watcher_->item_property(item, "Menu").value_or("none"), "'/MenuBar'");
  auto hostname = desktop_->run("/usr/bin/hostname", {});
  ASSERT_TRUE(hostname) << hostname.error();
  const std::string host = hostname->stdout_text.substr(0, hostname->stdout_text.find('\n'));

  std::map<std::string, int> ids;
  std::vector<std::string> shown;
  ASSERT_NO_FATAL_FAILURE(shown = menu_lines(item, &ids));
  const std::vector<std::string> expected = {
      "1 'Veltrino \u2014 " + host + "' enabled=false",
      "1 -",
      "1 'Visible to' children-display='submenu'",
      "2 '\U0001F30D Everyone' toggle-type='checkmark' toggle-state=0",
      "2 '\U0001F465 Contacts only' toggle-type='checkmark' toggle-state=0",
      "2 '\U0001F6AB No one' toggle-type='checkmark' toggle-state=0",
      "1 -",
      "1 'Open Veltrino'",
      "1 -",
      "1 'Quit'",
  };
  EXPECT_EQ(shown, expected);

  // Who may see this device goes to the service.
  ASSERT_TRUE(watcher_->menu_event(item, ids["'\U0001F465 Contacts only'"], "clicked"));
  EXPECT_TRUE(TestDesktop::wait_until([&] {
    for (const auto& line : service_->requests())
      if (line == R"({"cmd":"set_visibility","mode":"contacts_only"})") return true;
    return false;
  })) << ::testing::PrintToString(service_->requests());

  // "open" toggles the popover at the top right of the screen; "quit" ends the program.
  ASSERT_TRUE(watcher_->menu_event(item, ids["'Open Veltrino'"], "clicked"));
  expect_popover(std::pair{1532, 8});
  ASSERT_TRUE(watcher_->menu_event(item, ids["'Quit'"], "clicked"));
  auto ended = gui_->child().wait_exit(orb::test::kProgramExitTimeout);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, orb::test::ExitStatus::exited(0));
}

TEST_F(GuiTray, TheMenuFollowsTheLanguageSettingAndTheServicesVisibility) {
  service_.reset();
  serve({
      {R"("cmd":"get_setting","key":"language")",
       orb::test::response_line(R"({"type":"setting_value","key":"language","value":"de"})")},
      {R"("cmd":"get_setting")", orb::test::response_line(R"({"type":"setting_value","key":"k","value":null})")},
      {R"("cmd":"get_snapshot")",
       orb::test::response_line(R"({"type":"snapshot","snapshot":{"seq":1,"captured_at_ms":1,"health":{"uptime_secs":1,"memory_rss_bytes":null,"subsystems":[]},"connectivity":"online","visibility":"contacts_only","visibility_expires_in_secs":null,"everyone_is_temporary":false,"device_id":"6f1b2c3d-0000-4000-8000-0000000000ff","display_name":"me","auth":{"signed_in":false,"email":null,"user_id":null},"devices":[],"modules":[]}})")},
      {R"("cmd":")", orb::test::response_line(R"({"type":"ok"})")},
  });
  ASSERT_NO_FATAL_FAILURE(start_watcher(true));
  ASSERT_NO_FATAL_FAILURE(start_and_load());
  ASSERT_TRUE(TestDesktop::wait_until([&] { return !watcher_->registrations().empty(); }));
  const std::string item = watcher_->registrations().front();
  const std::vector<std::string> german = {
      "1 'Sichtbar f\u00fcr' children-display='submenu'",
      "2 '\U0001F30D Alle' toggle-type='checkmark' toggle-state=0",
      "2 '\U0001F465 Nur Kontakte' toggle-type='checkmark' toggle-state=1",
      "2 '\U0001F6AB Niemand' toggle-type='checkmark' toggle-state=0",
  };
  std::vector<std::string> shown;
  std::map<std::string, int> ids;
  const auto submenu = [&] {
    shown = menu_lines(item, &ids);
    return std::vector<std::string>(shown.begin() + std::min<std::size_t>(2, shown.size()),
                                    shown.begin() + std::min<std::size_t>(6, shown.size()));
  };
  EXPECT_TRUE(TestDesktop::wait_until([&] { return submenu() == german; }))
      << ::testing::PrintToString(shown) << "\n" << gui_->child().stderr_text();
  // A pick in the menu goes to the service; the mark shows what the service reports.
  ASSERT_TRUE(watcher_->menu_event(item, ids["'\U0001F6AB Niemand'"], "clicked"));
  EXPECT_TRUE(TestDesktop::wait_until([&] {
    const auto requests = service_->requests();
    const auto set = std::find(requests.begin(), requests.end(), R"({"cmd":"set_visibility","mode":"none"})");
    return set != requests.end() && std::find(set, requests.end(), R"({"cmd":"get_snapshot"})") != requests.end();
  })) << ::testing::PrintToString(service_->requests());
  EXPECT_EQ(submenu(), german);
}

TEST_F(GuiTray, WithoutAWatcherOrAHostThereIsNoTrayAndTheMainWindowShows) {
  struct Case {
    const char* name;
    bool watcher;
    bool host;
  };
  for (const Case& c : {Case{"no watcher", false, false}, Case{"no host", true, false}}) {
    SCOPED_TRACE(c.name);
    watcher_.reset();
    if (c.watcher) {
      ASSERT_NO_FATAL_FAILURE(start_watcher(c.host));
    }
    ASSERT_NO_FATAL_FAILURE(start_and_load());
    ASSERT_TRUE(TestDesktop::wait_until([&] { return gui_->window("main")["visible"] == true; }))
        << gui_->child().stderr_text();
    EXPECT_NE(gui_->child().stderr_text().find("failed to set up system tray"), std::string::npos);
    if (watcher_) {
      EXPECT_TRUE(watcher_->registrations().empty());
    }
    gui_.reset();
  }
}

}  // namespace
}  // namespace orb::gui
