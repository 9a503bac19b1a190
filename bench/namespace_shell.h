// A shell line run inside a named network namespace (/run/netns/NAME), in a child
// process of the benchmark: the copies the benchmarks take as their baselines.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include "support/test_lan.h"

namespace orb::bench {

// The child's pid; it exits 126 when it cannot enter the namespace.
inline pid_t shell_in_namespace(const std::string& namespace_name, const std::string& line) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int netns = ::open(test::TestLan::path_of(namespace_name).c_str(), O_RDONLY | O_CLOEXEC);
    if (netns < 0 || ::setns(netns, CLONE_NEWNET) != 0) ::_exit(126);
    ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

}  // namespace orb::bench
