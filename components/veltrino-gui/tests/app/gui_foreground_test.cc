// Whether the program is in front, as the service hears it: `veltrino --minimized` on a
// test desktop of its own beside a rule-mode stand-in for the service, the focus moved
// by the window manager (xdotool) between the program's windows and a window of another
// program. A gain is told at once; a loss is told as what the program's windows hold a
// moment later, so a move between its own windows is never a move to the back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orb/proto/paths.h"
#include "support/desktop_rig.h"
#include "support/gui_process.h"
#include "support/lone_program.h"
#include "support/scripted_service.h"

namespace orb::gui {
namespace {

using orb::test::GuiProcess;
using orb::test::ServiceRule;
using orb::test::TestDesktop;

const std::string kFront = R"({"cmd":"set_app_foreground","foreground":true})";
const std::string kBack = R"({"cmd":"set_app_foreground","foreground":false})";

class GuiForeground : public test::LoneProgram {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_with_quiet_service());
    ASSERT_NO_FATAL_FAILURE(wait_loaded_and_connected());
  }

  // The foreground reports the stand-in read so far, in order.
  std::vector<std::string> reports() const {
    std::vector<std::string> lines;
    for (const auto& line : service_->requests())
      if (line.find(R"("cmd":"set_app_foreground")") != std::string::npos) lines.push_back(line);
    return lines;
  }

  // The reports after the first `from`, once `done` holds for them.
  std::vector<std::string> reports_after(std::size_t from,
                                         const std::function<bool(const std::vector<std::string>&)>& done) {
    std::vector<std::string> later;
    const bool held = TestDesktop::wait_until([&] {
      const auto all = reports();
      later.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
      return done(later);
    });
    EXPECT_TRUE(held) << ::testing::PrintToString(later) << "\n" << ::testing::PrintToString(service_->requests())
                      << "\n" << gui_->child().stderr_text();
    return later;
  }

  // The X window of a program window, once it is shown.
  std::string xid(const std::string& label) {
    std::string id;
    EXPECT_TRUE(TestDesktop::wait_until([&] {
      const auto window = gui_->window(label);
      if (!window.is_object() || window["visible"] != true || window.value("xid", 0UL) == 0) return false;
      id = std::to_string(window["xid"].get<unsigned long>());
      return true;
    })) << label;
    return id;
  }

  // The window manager gives the X window `window` the focus.
  void activate(const std::string& window) {
    auto result = desktop_->run(xdotool_, {"windowactivate", "--sync", window}, {}, std::nullopt,
                                orb::test::kProgramExitTimeout);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, orb::test::ExitStatus::exited(0)) << result->stderr_text;
  }

  bool focused(const std::string& label) { return gui_->window(label)["focused"] == true; }

};

bool all_are(const std::vector<std::string>& lines, const std::string& line) {
  return std::all_of(lines.begin(), lines.end(), [&](const std::string& each) { return each == line; });
}

TEST_F(GuiForeground, FocusMovesAreToldAndAMoveBetweenItsOwnWindowsStaysInFront) {
  // Another program's window takes the focus: the program is at the back.
  auto xmessage_program = orb::test::system_program("xmessage");
  ASSERT_TRUE(xmessage_program) << "xmessage is not installed";
  auto xmessage = desktop_->spawn(*xmessage_program, {"-title", "elsewhere", "-geometry", "200x80+0+0", "elsewhere"});
  ASSERT_TRUE(xmessage) << xmessage.error();
  std::string elsewhere;
  ASSERT_TRUE(TestDesktop::wait_until([&] {
    auto found = desktop_->run(xdotool_, {"search", "--onlyvisible", "--name", "^elsewhere$"});
    if (!found || found->stdout_text.empty()) return false;
    elsewhere = found->stdout_text.substr(0, found->stdout_text.find('\n'));
    return true;
  }));
  const std::string main = xid("main");
  activate(main);
  ASSERT_TRUE(TestDesktop::wait_until([&] { return focused("main"); }));
  auto settled = reports_after(0, [](const auto& lines) { return !lines.empty() && lines.back() == kFront; });

  // (A report of the window's first focus may still come in before the move's.)
  activate(elsewhere);
  ASSERT_TRUE(TestDesktop::wait_until([&] { return !focused("main"); }));
  reports_after(settled.size(), [](const auto& later) { return !later.empty() && later.back() == kBack; });

  // Back to the main window: told at once.
  std::size_t before = reports().size();
  activate(main);
  auto lines = reports_after(before, [](const auto& later) { return !later.empty() && later.back() == kFront; });
  EXPECT_TRUE(all_are(lines, kFront)) << ::testing::PrintToString(lines);

  // From the main window to another window of the program: the main window's loss is
  // looked at later and finds the program still in front; the gain is told at once.
  // (A new window may take the focus as it is shown.)
  before = reports().size();
  ASSERT_TRUE(gui_->open("second", "index.html"));
  const std::string second = xid("second");
  activate(second);
  ASSERT_TRUE(TestDesktop::wait_until([&] { return focused("second") && !focused("main"); }));
  lines = reports_after(before, [](const auto& later) { return later.size() >= 2; });
  EXPECT_TRUE(all_are(lines, kFront)) << ::testing::PrintToString(lines);

  // The other window leaves for another program: at the back again.
  before = reports().size();
  activate(elsewhere);
  reports_after(before, [](const auto& later) { return !later.empty() && later.back() == kBack; });
}

}  // namespace
}  // namespace orb::gui
