// Incoming popups in the real program: `veltrino --minimized` on a test desktop beside a
// rule-mode stand-in for the service. Offers and texts pushed as service events, and the
// settings' test popup, open one stack of popup windows at the stored placement; each
// page reads its own content; a page that grows its window, and a popup that closes,
// move the others; a new placement moves them at once; the stack holds at most 16.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/desktop_rig.h"
#include "support/gui_process.h"
#include "support/lone_program.h"
#include "support/pointer.h"
#include "support/scripted_service.h"

namespace orb::gui {
namespace {

using orb::test::TestDesktop;

const std::string kOffer =
    R"({"file_name":"report.pdf","file_size":5,"chunk_size":65536,"total_chunks":1,)"
    R"("sender_device_id":"6f1b2c3d-0000-4000-8000-000000000001","sender_name":"Desk B","file_count":1})";
const std::string kTransfer = "6f1b2c3d-0000-4000-8000-0000000000aa";

class GuiPopups : public test::LoneProgram {
 protected:
  void SetUp() override {
    start_desktop();
    serve({
        // Popups that wait for the user stay for the test's whole run.
        {R"("key":"transfer_timeout")",
         orb::test::response_line(R"({"type":"setting_value","key":"transfer_timeout","value":"100000"})")},
        {R"("cmd":"get_setting")", orb::test::response_line(R"({"type":"setting_value","key":"k","value":null})")},
        {R"("cmd":")", orb::test::response_line(R"({"type":"ok"})")},
    });
    start_program();
    ASSERT_NO_FATAL_FAILURE(wait_loaded_and_connected());
    ASSERT_NO_FATAL_FAILURE(wait_events_reach_the_page());
  }

  // The popup windows of the snapshot, by title.
  std::map<std::string, nlohmann::json> popups() {
    std::map<std::string, nlohmann::json> found;
    auto snapshot = gui_->snapshot();
    if (!snapshot) return found;
    for (const auto& window : *snapshot) {
      const std::string label = window.value("label", "");
      if (label.rfind("transfer-popup-", 0) != 0) continue;
      found[label] = window;
    }
    return found;
  }

  nlohmann::json invoke(const std::string& command, const nlohmann::json& args) {
    auto outcome = gui_->eval("main", "try { return {ok: await window.__VELTRINO__.invoke('" + command + "', " +
                                          args.dump() + ")}; } catch (e) { return {err: String(e)}; }");
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome ? *outcome : nlohmann::json();
  }

  // The label of the shown popup whose page shows `text`.
  std::string popup_showing(const std::string& text) {
    std::string label;
    EXPECT_TRUE(TestDesktop::wait_until([&] {
      auto snapshot = gui_->snapshot();
      if (!snapshot) return false;
      for (const auto& window : *snapshot) {
        const std::string each = window.value("label", "");
        if (each.rfind("transfer-popup-", 0) != 0 || window["visible"] != true) continue;
        auto shown = gui_->eval(each, "return document.body.innerText;");
        if (shown && shown->is_string() && shown->get<std::string>().find(text) != std::string::npos) {
          label = each;
          return true;
        }
      }
      return false;
    })) << text << "\n" << gui_->child().stderr_text();
    return label;
  }

  // Waits until window `label` sits at (x, y) with `height`.
  void expect_at(const std::string& label, int x, int y, std::optional<int> height = std::nullopt) {
    nlohmann::json last;
    const bool there = TestDesktop::wait_until([&] {
      last = gui_->window(label);
      return last.is_object() && last["x"] == x && last["y"] == y && (!height || last["height"] == *height);
    });
    EXPECT_TRUE(there) << label << " wanted (" << x << "," << y << ") got " << last.dump();
  }
};

TEST_F(GuiPopups, OffersAndTextsStackAtThePlacementAndCloseUp) {
  // Without a notification area the main window is shown, and while it has the focus
  // no popup opens: it is hidden first.
  ASSERT_TRUE(gui_->eval("main", "await window.__VELTRINO__.invoke('plugin:window|hide', {}); return true;"));
  ASSERT_TRUE(TestDesktop::wait_until([&] { return gui_->window("main")["focused"] == false; }));
  service_->push(orb::test::event_line(R"({"type":"module","module":"share","payload":{"type":"incoming_transfer",)"
                                       R"("transfer_id":")" + kTransfer + R"(","offer":)" + kOffer + "}}"));
  const std::string offer = popup_showing("report.pdf");
  ASSERT_FALSE(offer.empty());
  service_->push(orb::test::event_line(
      R"({"type":"module","module":"share","payload":{"type":"incoming_text","sender_name":"Desk B","text":"hello there"}})"));
  const std::string text = popup_showing("hello there");
  ASSERT_FALSE(text.empty());

  auto offer_window = gui_->window(offer);
  EXPECT_EQ(offer_window["width"], 400);
  EXPECT_EQ(offer_window["height"], 160);
  EXPECT_NE(gui_->eval(offer, "return document.body.innerText;")->get<std::string>().find("Desk B"),
            std::string::npos);

  // Default placement: top right, 20 in from the edges, the text popup under the offer.
  expect_at(offer, 1500, 20);
  expect_at(text, 1500, 20 + 160 + 12);

  // The offer's page grows its window: the text popup moves down by the difference.
  auto grown = gui_->eval(offer, "await window.__VELTRINO__.invoke('plugin:window|set_size', "
                                 "{label: window.__VELTRINO__.label, width: 400, height: 240}); return true;");
  ASSERT_TRUE(grown) << grown.error();
  expect_at(offer, 1500, 20, 240);
  expect_at(text, 1500, 20 + 240 + 12);

  // A new placement moves both at once; the setting is saved with the clamped value.
  auto placed = invoke("set_popup_placement", {{"placement", {{"anchor", "bottom_left"}, {"offset_x", -5},
                                                              {"offset_y", 30}}}});
  EXPECT_EQ(placed, (nlohmann::json{{"ok", nullptr}}));
  auto screen = gui_->eval("main", "return [screen.availLeft, screen.availTop, screen.availHeight];");
  ASSERT_TRUE(screen);
  const int bottom = (*screen)[1].get<int>() + (*screen)[2].get<int>();
  expect_at(offer, 0, bottom - 240 - 30);
  expect_at(text, 0, bottom - 240 - 30 - 12 - 230);
  EXPECT_TRUE(TestDesktop::wait_until([&] {
    for (const auto& line : service_->requests())
      if (line.find(R"(\"anchor\":\"bottom_left\",\"offset_x\":0,\"offset_y\":30)") != std::string::npos) return true;
    return false;
  })) << ::testing::PrintToString(service_->requests());
  EXPECT_EQ(invoke("get_popup_placement", nlohmann::json::object()),
            (nlohmann::json{{"ok", {{"anchor", "top_right"}, {"offset_x", 20}, {"offset_y", 20}}}}))
      << "the stand-in keeps no setting: the read gives the default";

  // The offer's window closes: the text popup takes its place at the anchored edge.
  auto closed = gui_->eval(offer, "await window.__VELTRINO__.invoke('plugin:window|close', "
                                  "{label: window.__VELTRINO__.label}); return true;");
  (void)closed;
  ASSERT_TRUE(TestDesktop::wait_until([&] { return gui_->window(offer).is_null(); }));
  expect_at(text, 1500, 20);
}

TEST_F(GuiPopups, TheTestPopupShowsItsTextAndTheStackHoldsSixteen) {
  auto first = invoke("show_test_popup", {{"senderName", "Veltrino"}, {"text", "preview \"one\""}});
  EXPECT_EQ(first, (nlohmann::json{{"ok", nullptr}}));
  const std::string label = popup_showing("preview \"one\"");
  ASSERT_FALSE(label.empty());
  auto payload = gui_->eval(label, "return await window.__VELTRINO__.invoke('popup_payload', "
                                   "{id: new URLSearchParams(location.search).get('id')});");
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(*payload, (nlohmann::json{{"mode", "text"}, {"sender_name", "Veltrino"},
                                      {"sender_device_id", "Veltrino"}, {"text", "preview \"one\""}}));
  auto missing = invoke("popup_payload", {{"id", "6f1b2c3d-0000-4000-8000-000000000099"}});
  EXPECT_NE(missing.value("err", "").find("popup not found"), std::string::npos) << missing.dump();
  auto invalid = invoke("popup_payload", {{"id", "nope"}});
  EXPECT_NE(invalid.value("err", "").find("invalid popup id: "), std::string::npos) << invalid.dump();

  std::vector<nlohmann::json> answers;
  for (int i = 1; i < 17; ++i) answers.push_back(invoke("show_test_popup", {{"senderName", "V"}, {"text", "n"}}));
  for (int i = 0; i < 15; ++i) EXPECT_EQ(answers[i], (nlohmann::json{{"ok", nullptr}})) << i;
  ASSERT_TRUE(answers[15].contains("err")) << answers[15].dump();
  EXPECT_NE(answers[15]["err"].get<std::string>().find("too many incoming popups open (16)"), std::string::npos);
  EXPECT_EQ(popups().size(), 16u);
}

// The settings page's own button, clicked with the pointer, opens the text popup from
// "Veltrino" where the window system has it at the placement.
TEST_F(GuiPopups, TheSettingsPagesButtonOpensTheTestPopup) {
  // The main window's tabs show once a snapshot comes.
  service_.reset();
  serve({
      {R"("cmd":"get_snapshot")",
       orb::test::response_line(R"({"type":"snapshot","snapshot":{"seq":1,"captured_at_ms":1,"health":{"uptime_secs":1,"memory_rss_bytes":null,"subsystems":[]},"connectivity":"online","visibility":"everyone","visibility_expires_in_secs":null,"everyone_is_temporary":false,"device_id":"6f1b2c3d-0000-4000-8000-0000000000ff","display_name":"me","auth":{"signed_in":false,"email":null,"user_id":null},"devices":[],"modules":[]}})")},
      // The stored placement, which the settings page reads: the bottom left, 20 px in
      // from each edge.
      {R"("key":"popup_placement")",
       orb::test::response_line(
           R"({"type":"setting_value","key":"popup_placement","value":"{\"anchor\":\"bottom_left\",\"offset_x\":20,\"offset_y\":20}"})")},
      {R"("cmd":"get_setting")", orb::test::response_line(R"({"type":"setting_value","key":"k","value":null})")},
      {R"("cmd":")", orb::test::response_line(R"({"type":"ok"})")},
  });
  ASSERT_TRUE(gui_->eval("main", "localStorage.setItem('onboarded', 'true');"
                                 "localStorage.setItem('fileManagerIntroSeen', 'true'); location.reload(); return true;"));
  ASSERT_TRUE(gui_->wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__ && "
                                     "!!document.querySelector('.tab-bar');"))
      << gui_->child().stderr_text();
  ASSERT_TRUE(gui_->eval("main", "Array.from(document.querySelectorAll('.tab-button'))"
                                 ".find((b) => b.textContent.trim() === 'Settings').click(); return true;"));
  const std::string button = "const e = Array.from(document.querySelectorAll('button'))"
                             ".find((b) => b.textContent.trim() === 'Show test popup');";
  ASSERT_TRUE(gui_->wait_for("main", button + " return !!e;")) << gui_->child().stderr_text();
  // The page may still scroll or grow: the click waits for the button to stay put.
  const std::string into_view = button + " e.scrollIntoView({block: 'center'});";
  ASSERT_TRUE(gui_->eval("main", into_view + " return true;"));
  ASSERT_TRUE(gui_->wait_for("main", button + " const r = e.getBoundingClientRect(); const k = r.x + ',' + r.y;"
                                              " const same = window.__box === k; window.__box = k; return same;"))
      << gui_->child().stderr_text();
  // On a loaded machine a click may land before the window takes pointer input, and the
  // page may draw the settings again (scrolled back, the button a new element) after a
  // snapshot: each attempt brings the button into view, and the document hears the click
  // whichever element carries it, so one popup opens.
  ASSERT_TRUE(gui_->eval("main", "document.addEventListener('click', (ev) => {"
                                 " const b = ev.target.closest && ev.target.closest('button');"
                                 " if (b && b.textContent.trim() === 'Show test popup') window.__clicked = true;"
                                 " }, true); return true;"));
  std::string last_click;
  ASSERT_TRUE(TestDesktop::wait_until([&] {
    // A button out of view is scrolled to, and clicked once it is there.
    auto in_view = gui_->eval("main", button + " const r = e.getBoundingClientRect();"
                                               " if (r.top >= 0 && r.bottom <= window.innerHeight) return true;"
                                               " e.scrollIntoView({block: 'center'}); return false;");
    if (!in_view || !in_view->is_boolean() || !in_view->get<bool>()) {
      last_click = "the button was out of view";
      return false;
    }
    auto clicked = orb::test::click_element(*desktop_, *gui_, "main", button);
    last_click = clicked ? "clicked: " + *clicked : "not clicked: " + clicked.error();
    return clicked && gui_->wait_for("main", "return window.__clicked === true;", std::chrono::seconds(3));
  })) << last_click << "\n" << gui_->child().stderr_text();

  const std::string label = popup_showing("Incoming popups appear here.");
  ASSERT_FALSE(label.empty());
  EXPECT_NE(gui_->eval(label, "return document.body.innerText;").value_or("").get<std::string>().find("Veltrino"),
            std::string::npos);
  auto screen = gui_->eval("main", "return [screen.availTop, screen.availHeight];");
  ASSERT_TRUE(screen);
  const int bottom = (*screen)[0].get<int>() + (*screen)[1].get<int>();
  const int height = gui_->window(label).value("height", 0);
  ASSERT_GT(height, 0);
  expect_at(label, 20, bottom - 20 - height);
  const auto xid = gui_->window(label).value("xid", 0ul);
  auto info = desktop_->run(*orb::test::system_program("xwininfo"), {"-id", std::to_string(xid)});
  ASSERT_TRUE(info) << info.error();
  EXPECT_NE(info->stdout_text.find("\"Incoming Text #"), std::string::npos) << info->stdout_text;
  EXPECT_NE(info->stdout_text.find("Absolute upper-left X:  20\n"), std::string::npos) << info->stdout_text;
  EXPECT_NE(info->stdout_text.find("Absolute upper-left Y:  " + std::to_string(bottom - 20 - height) + "\n"),
            std::string::npos)
      << info->stdout_text;
  (void)desktop_->screenshot("settings-test-popup");
}

}  // namespace
}  // namespace orb::gui
