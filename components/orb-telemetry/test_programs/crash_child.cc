// A program that crashes on purpose for the crash capture's tests:
//   crash_child {data dir} segv | throw | wait
// installs the capture as the service would, then writes through a null pointer, ends
// on an uncaught exception, or says "ready" and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "orb/telemetry/crash/crash_capture.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const bool ok = orb::telemetry::crash_capture_install(
      {argv[1], "crash_child", "crash_child@0.1.5", " staging"});
  if (!ok) return 3;
  if (std::strcmp(argv[2], "segv") == 0) {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  } else if (std::strcmp(argv[2], "throw") == 0) {
    throw std::runtime_error("disk full");
  } else if (std::strcmp(argv[2], "wait") == 0) {
    std::puts("ready");
    std::fflush(stdout);
    for (;;)
      ::pause();
  }
  return 4;
}
