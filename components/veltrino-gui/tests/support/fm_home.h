// A home of the test's own for the file-manager tests: the XDG folders below it, the
// program an entry starts ("app dir/veltrino", a path with a blank), an empty PATH
// folder, an empty process list and an empty extension folder, all inside one test
// folder that goes with the object.
#pragma once

#include <sys/stat.h>

#include <fstream>

#include "orb/gui/file_manager/fm_environment.h"
#include "support/temp_dir.h"

namespace orb::gui::test {

// An executable script at `path`, its folders made.
inline void make_program(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  chmod(path.c_str(), 0755);
}

struct FmHome {
  FmHome() {
    env.home = folder.path() / "home";
    env.data_home = env.home / ".local" / "share";
    env.config_home = env.home / ".config";
    env.program = folder.path() / "app dir" / "veltrino";
    env.path_dirs = {bin()};
    env.proc = folder.path() / "proc";
    env.extension_dir = folder.path() / "extensions";
    std::filesystem::create_directories(*env.extension_dir);
    std::filesystem::create_directories(env.proc);
    make_program(env.program);
  }
  std::filesystem::path bin() const { return folder.path() / "bin"; }

  orb::test::TempDir folder{"veltrino-fm"};
  file_manager::FmEnvironment env;
};

}  // namespace orb::gui::test
