// How the IPC accept loop rides out a shortage of descriptors, kernel buffers or memory.
// An accept that failed for one of those fails again at once while the shortage lasts,
// so trying again straight away only burns a core and floods the log: the loop waits
// instead, 100 ms after the first failure, doubling up to 1 s, and reports the shortage
// once per burst of failures. Other accept errors concern one connection and are no
// reason to wait.
#pragma once

#include <chrono>
#include <optional>

namespace orb::daemon {

// EMFILE, ENFILE, ENOBUFS and ENOMEM.
bool accept_error_is_shortage(int error);

class AcceptBackoff {
 public:
  struct Pause {
    std::chrono::milliseconds wait;
    bool first_of_burst;  // the one failure of the burst worth a log line
  };

  // A failed accept with the errno value `error`: how long to wait before the next
  // try, or none when the error is no shortage.
  std::optional<Pause> on_failure(int error);
  // A connection was accepted: the burst, if any, is over.
  void on_success();

 private:
  std::chrono::milliseconds next_wait_{100};
  bool in_burst_ = false;
};

}  // namespace orb::daemon
