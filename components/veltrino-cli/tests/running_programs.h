// The live processes that run a given program file, for the tests that check what a
// script or an auto-start left running. The program is matched by the file the kernel
// runs (/proc/PID/exe), so the same program name built in another tree never matches.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/netns_child.h"

namespace orb::cli::test_support {

// The process group of a live process; nullopt once it is gone.
inline std::optional<pid_t> process_group_of(const std::filesystem::path& proc_entry) {
  const std::string stat = test::read_text_file(proc_entry / "stat");
  // "PID (NAME) STATE PPID PGRP ...": the name may hold anything but ends at the last ")".
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(name_end + 1));
  std::string state;
  long parent = 0, group = 0;
  if (!(rest >> state >> parent >> group)) return std::nullopt;
  return static_cast<pid_t>(group);
}

// Processes running one of `programs`, only those of process group `group` when given.
inline std::vector<pid_t> processes_running(const std::vector<std::filesystem::path>& programs,
                                            std::optional<pid_t> group = std::nullopt) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (error) continue;
    bool ours = false;
    for (const auto& program : programs)
      ours = ours || exe == program;
    if (!ours || (group && process_group_of(entry.path()) != group)) continue;
    found.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  return found;
}

}  // namespace orb::cli::test_support
