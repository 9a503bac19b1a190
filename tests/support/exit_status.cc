/*
 * Turns a waitpid status word into an exit code or a signal number, and a status into the text
 * that a failed GoogleTest comparison prints.
 */
#include "support/exit_status.h"

#include <sys/wait.h>

#include <cstring>

namespace orb::test {

ExitStatus ExitStatus::from_wait_status(int status) {
  if (WIFSIGNALED(status)) return killed_by(WTERMSIG(status));
  return exited(WEXITSTATUS(status));
}

std::string ExitStatus::text() const {
  if (signal) {
    return "signal " + std::to_string(*signal) + " (" + ::strsignal(*signal) + ")";
  }
  if (exit_code) return "exit code " + std::to_string(*exit_code);
  return "no status";
}

void PrintTo(const ExitStatus& status, std::ostream* out) {
  *out << status.text();
}

}  // namespace orb::test
