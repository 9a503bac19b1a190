// The file managers' entries as the page manages them on a test desktop: installed in
// German, relabelled, removed, with the report the page gets each time; and each entry
// started the way its file manager starts it hands the files to the running program as
// one "share-files" with absolute paths.
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>

#include "orb/gui/file_manager/entry_text.h"
#include "orb/gui/file_manager/thunar_actions.h"
#include "support/desktop_rig.h"
#include "support/gui_process.h"

namespace orb::gui {
namespace {

using orb::test::GuiProcess;
using orb::test::TestDesktop;

std::string installed(const char* kind, const char* variant = nullptr) {
  return std::string(R"({"kind":")") + kind + R"(","state":{"state":"installed","scope":"user"},)" +
         R"("can_install":false,"can_remove":true,"running":false,"variant":)" +
         (variant ? "\"" + std::string(variant) + "\"" : "null") + "}";
}

TEST(GuiFileManager, EntriesInstalledFromThePageHandTheirFilesToTheRunningProgram) {
  auto started = TestDesktop::start();
  ASSERT_TRUE(started) << started.error();
  auto desktop = std::move(*started);
  const auto program = orb::test::place_program(VELTRINO_GUI_PATH, desktop->folder() / "alone");
  const auto files = desktop->folder() / "files";
  std::filesystem::create_directories(files);
  auto gui_started = GuiProcess::start(*desktop, program, {}, {}, files);
  ASSERT_TRUE(gui_started) << gui_started.error();
  GuiProcess gui = std::move(*gui_started);
  ASSERT_TRUE(gui.wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;"));
  ASSERT_TRUE(gui.eval("main", "window.__shares = []; await window.__VELTRINO__.listen('share-files', "
                               "(e) => window.__shares.push(e.payload)); return true;"));
  auto invoke = [&](const std::string& command, const std::string& args) {
    return gui.eval("main", "return await window.__VELTRINO__.invoke('" + command + "', " + args + ");");
  };

  // The page relabels the entries in its own language when it starts; that relabel is
  // done once it has written the label file.
  const auto label_file = desktop->config_home() / "veltrino" / "menu-label";
  ASSERT_TRUE(TestDesktop::wait_until([&] { return orb::test::read_text_file(label_file) == "Send with Veltrino"; }));

  nlohmann::json report;
  for (const char* kind : {"nautilus", "dolphin", "thunar"}) {
    auto answer = invoke("fm_integration_install", std::string(R"({"kind":")") + kind + R"(","language":"de"})");
    ASSERT_TRUE(answer) << answer.error();
    report = *answer;
  }
  EXPECT_EQ(report, nlohmann::json::parse(R"({"primary":"nautilus","managers":[)" + installed("nautilus", "scripts") +
                                          "," + installed("dolphin") + "," + installed("thunar") + "]}"));
  const auto data_home = desktop->data_home();
  const auto script = data_home / "nautilus" / "scripts" / "Mit Veltrino senden";
  ASSERT_TRUE(std::filesystem::exists(script));
  // Once the page has taken what the program started with, later sends reach it as events.
  ASSERT_EQ(invoke("take_pending_send_files", "{}").value_or(nullptr), nlohmann::json::array());

  // As each file manager starts its entry. Nautilus runs the script in the folder with
  // the selected names; Dolphin and Thunar put absolute paths in place of %F.
  const std::vector<std::string> names = {"a b.txt", "ü&^.pdf"};
  const std::vector<std::string> absolute = {(files / names[0]).string(), (files / names[1]).string()};
  auto run = [&](const std::vector<std::string>& argv, const char* how) {
    auto ran = desktop->run(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), {}, files,
                            orb::test::kProgramExitTimeout);
    ASSERT_TRUE(ran) << how << ": " << ran.error();
    EXPECT_EQ(ran->status, orb::test::ExitStatus::exited(0)) << how << ": " << ran->stderr_text;
  };
  run({script.string(), names[0], names[1]}, "nautilus");
  {
    GKeyFile* menu = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(menu, (data_home / "kio" / "servicemenus" / "veltrino-send.desktop").c_str(),
                                          G_KEY_FILE_NONE, nullptr));
    gchar* exec = g_key_file_get_value(menu, "Desktop Action veltrinoSend", "Exec", nullptr);
    auto split = file_manager::desktop_exec_split(exec);
    g_free(exec);
    g_key_file_free(menu);
    ASSERT_TRUE(split);
    std::vector<std::string> argv;
    for (const auto& argument : *split) {
      if (argument == "%F") {
        argv.insert(argv.end(), absolute.begin(), absolute.end());
      } else {
        argv.push_back(argument);
      }
    }
    run(argv, "dolphin");
  }
  {
    std::ifstream in(desktop->config_home() / "Thunar" / "uca.xml");
    auto action = file_manager::thunar_find_action(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(action && *action);
    std::string command = (*action)->command;
    std::string quoted;
    for (const auto& path : absolute) quoted += (quoted.empty() ? "" : " ") + file_manager::shell_single_quoted(path);
    command.replace(command.find("%F"), 2, quoted);
    gchar** parsed = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(command.c_str(), nullptr, &parsed, nullptr));
    std::vector<std::string> argv(parsed, parsed + g_strv_length(parsed));
    g_strfreev(parsed);
    run(argv, "thunar");
  }
  const nlohmann::json share = {{"paths", absolute}};
  EXPECT_TRUE(TestDesktop::wait_until([&] { return gui.eval("main", "return window.__shares.length;").value_or(0) == 3; }));
  EXPECT_EQ(gui.eval("main", "return window.__shares;").value_or(nullptr), nlohmann::json::array({share, share, share}));

  // Relabel renames the script; removal takes every entry, and with it Nautilus, which is
  // not on this desktop's PATH, leaves the report.
  ASSERT_TRUE(invoke("fm_integration_relabel", R"({"language":"en"})"));
  EXPECT_TRUE(std::filesystem::exists(data_home / "nautilus" / "scripts" / "Send with Veltrino"));
  EXPECT_FALSE(std::filesystem::exists(script));
  for (const char* kind : {"nautilus", "dolphin", "thunar"}) {
    auto answer = invoke("fm_integration_remove", std::string(R"({"kind":")") + kind + R"("})");
    ASSERT_TRUE(answer) << answer.error();
    report = *answer;
  }
  EXPECT_EQ(report, nlohmann::json::parse(R"({"primary":null,"managers":[]})"));
  EXPECT_EQ(orb::test::read_text_file(label_file), "Send with Veltrino");
}

}  // namespace
}  // namespace orb::gui
