// The command line each file manager starts for our entry in a HOME: Nautilus runs the
// script in the selection's folder with the bare names; Dolphin and Thunar put the
// absolute paths in place of %F, each as it reads its own file. And a folder handler of
// no file manager's for a HOME.
#pragma once

#include <glib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "orb/gui/file_manager/entry_text.h"
#include "orb/gui/file_manager/thunar_actions.h"

namespace orb::test {

struct EntryLaunch {
  std::vector<std::string> argv;
  std::filesystem::path cwd;
};

// `kind` is "nautilus", "dolphin" or "thunar"; `label` names the Nautilus script; the
// files all lie in one folder.
inline tl::expected<EntryLaunch, std::string> entry_launch(const std::string& kind, const std::filesystem::path& data_home,
                                                           const std::filesystem::path& config_home,
                                                           const std::string& label,
                                                           const std::vector<std::filesystem::path>& files) {
  EntryLaunch launch;
  launch.cwd = files.front().parent_path();
  std::vector<std::string> absolute;
  for (const auto& file : files) absolute.push_back(file.string());
  if (kind == "nautilus") {
    launch.argv.push_back((data_home / "nautilus" / "scripts" / label).string());
    for (const auto& file : files) launch.argv.push_back(file.filename().string());
    return launch;
  }
  if (kind == "dolphin") {
    GKeyFile* menu = g_key_file_new();
    gchar* exec = nullptr;
    if (g_key_file_load_from_file(menu, (data_home / "kio" / "servicemenus" / "veltrino-send.desktop").c_str(),
                                  G_KEY_FILE_NONE, nullptr)) {
      exec = g_key_file_get_value(menu, "Desktop Action veltrinoSend", "Exec", nullptr);
    }
    g_key_file_free(menu);
    if (!exec) return tl::unexpected(std::string("no service menu action"));
    auto split = orb::gui::file_manager::desktop_exec_split(exec);
    g_free(exec);
    if (!split) return tl::unexpected(std::string("the service menu's Exec does not read"));
    for (const auto& argument : *split) {
      if (argument == "%F") {
        launch.argv.insert(launch.argv.end(), absolute.begin(), absolute.end());
      } else {
        launch.argv.push_back(argument);
      }
    }
    return launch;
  }
  std::ifstream in(config_home / "Thunar" / "uca.xml");
  auto action = orb::gui::file_manager::thunar_find_action(std::string(std::istreambuf_iterator<char>(in), {}));
  if (!action || !*action) return tl::unexpected(std::string("no Thunar action"));
  auto argv = orb::gui::file_manager::thunar_command_argv((*action)->command, absolute);
  if (!argv) return tl::unexpected(std::string("the Thunar command does not split"));
  launch.argv = std::move(*argv);
  return launch;
}

// Makes a program of no file manager's the folder handler in the HOME of `data_home` and
// `config_home`, so the report's primary file manager is the same whatever file
// managers the machine has installed.
inline void own_folder_handler(const std::filesystem::path& data_home, const std::filesystem::path& config_home) {
  std::filesystem::create_directories(data_home / "applications");
  std::filesystem::create_directories(config_home);
  std::ofstream(data_home / "applications" / "test-folders.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test folders\nExec=/bin/true %F\nMimeType=inode/directory;\n";
  std::ofstream(config_home / "mimeapps.list") << "[Default Applications]\ninode/directory=test-folders.desktop\n";
}

}  // namespace orb::test
