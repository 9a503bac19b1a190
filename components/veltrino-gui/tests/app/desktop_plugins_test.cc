#include "orb/gui/app/desktop_plugins.h"

#include <gtest/gtest.h>

namespace orb::gui::app {
namespace {

TEST(ShellOpen, OnlyMailTelephoneAndWebTargetsPass) {
  struct Case {
    std::string_view target;
    bool allowed;
  };
  for (const Case& c : {Case{"https://example.test/a", true}, Case{"http://example.test", true},
                        Case{"mailto:someone@example.test", true}, Case{"tel:123456", true},
                        Case{"https://", false}, Case{"https:///etc/passwd", false},
                        Case{"/etc/passwd", false}, Case{"file:///etc/passwd", false},
                        Case{"example.test", false}, Case{"veltrino://localhost/", false},
                        Case{"HTTPS://example.test", false}, Case{" https://example.test", false},
                        Case{"mailto:", false}, Case{"javascript:alert(1)", false}}) {
    EXPECT_EQ(shell_open_allowed(c.target), c.allowed) << c.target;
  }
  EXPECT_EQ(shell_open_refusal_text(),
            R"(argument 0 does not match ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
}

TEST(Autostart, TheEntryStartsTheProgramMinimised) {
  using windows::autostart_entry_text;
  EXPECT_EQ(autostart_entry_text("/opt/Velt \"rino\"/$bin/veltrino"),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Veltrino\n"
            "Comment=Veltrino startup script\n"
            "Exec=\"/opt/Velt \\\"rino\\\"/\\$bin/veltrino\" --minimized\n"
            "StartupNotify=false\nTerminal=false\n");
}

}  // namespace
}  // namespace orb::gui::app
