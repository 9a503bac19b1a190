// What the benchmarks that run a service read of its process from /proc: its CPU time, a
// size line of its status, the moment it has gone idle; the CPU time of a child they
// waited for; and the median they quote.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orb::bench {

// User and system time of the process so far, in seconds.
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::stoull(field);
    if (index == 15) break;
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A size line of /proc/<pid>/status ("VmHWM:" the peak, "VmRSS:" now), in MiB.
inline double status_mib(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0;
}

// Returns once the process has been idle for a second (a backlog it queued keeps it busy
// after the last packet or connection), or after two minutes.
inline void wait_until_idle(pid_t pid) {
  using namespace std::chrono_literals;
  const auto limit = std::chrono::steady_clock::now() + 120s;
  double last = process_cpu_seconds(pid);
  while (std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1s);
    const double now = process_cpu_seconds(pid);
    if (now - last < 0.02) break;
    last = now;
  }
}

// Waits for the child `pid` to end: its user and system time with its own waited-for
// children's, in seconds; `ok` tells whether it exited 0.
inline double child_cpu_seconds(pid_t pid, bool& ok) {
  int status = 0;
  rusage usage{};
  ok = ::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace orb::bench
