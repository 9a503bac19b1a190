// A real orb-daemon for a benchmark's whole run, started through the test helpers and
// listening before the first measurement. A daemon that cannot start or does not listen
// ends the benchmark with its reason: there is nothing to measure without it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "support/daemon_process.h"

namespace orb::bench {

inline orb::test::DaemonProcess start_listening_daemon(orb::test::DaemonOptions options) {
  auto started = orb::test::DaemonProcess::start(std::move(options));
  if (!started) {
    std::fprintf(stderr, "cannot start orb-daemon: %s\n", started.error().c_str());
    std::exit(1);
  }
  if (auto ready = started->wait_for_socket(std::chrono::seconds(10)); !ready) {
    std::fprintf(stderr, "orb-daemon did not listen: %s\n", ready.error().c_str());
    std::exit(1);
  }
  return std::move(*started);
}

}  // namespace orb::bench
