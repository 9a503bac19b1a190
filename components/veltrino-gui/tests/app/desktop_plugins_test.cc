/*
 * Pins down two desktop helpers: the filter for targets that may be opened outside the program,
 * and the text of the autostart entry. The filter is checked row by row together with its refusal
 * message. The entry is compared as exact text and then read back through GLib.
 */
#include "orb/gui/app/desktop_plugins.h"

#include <glib.h>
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
  // The quoting's backslashes are doubled once more by the file's string escapes.
  EXPECT_EQ(autostart_entry_text("/opt/Velt \"rino\"/$bin/veltrino"),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Veltrino\n"
            "Comment=Veltrino startup script\n"
            R"(Exec="/opt/Velt \\"rino\\"/\\$bin/veltrino" --minimized)"
            "\nStartupNotify=false\nTerminal=false\n");
  // GLib's own reader, as a session starts the entry, gives back each path whole.
  for (const char* path : {"/opt/Velt \"rino\"/$bin/veltrino", R"(/opt/back\slash/veltrino)", "/opt/`x`/veltrino",
                           "/opt/a b/veltrino"}) {
    const std::string text = autostart_entry_text(path);
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr));
    // Undoes the file's escapes, and the argv parse below undoes the quoting, the reverse of the
    // order they were written in. One backslash in a path is four in the file, two here and one in
    // argv.
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    ASSERT_NE(exec, nullptr) << text;
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(exec, nullptr, &argv, nullptr)) << exec;
    EXPECT_STREQ(argv[0], path);
    EXPECT_STREQ(argv[1], "--minimized");
    g_strfreev(argv);
    g_free(exec);
    g_key_file_free(file);
  }
}

}  // namespace
}  // namespace orb::gui::app
