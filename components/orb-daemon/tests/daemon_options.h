// The options every test here starts orb-daemon with.
#pragma once

#include <string>
#include <vector>

#include "support/daemon_process.h"

namespace orb::daemon {

inline test::DaemonOptions daemon_options(std::vector<std::string> args = {}) {
  test::DaemonOptions options;
  options.program = test::orb_daemon_path();
  options.args = std::move(args);
  return options;
}

}  // namespace orb::daemon
