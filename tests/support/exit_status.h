// How a child process ended: an exit code or the signal that killed it.
#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace orb::test {

struct ExitStatus {
  std::optional<int> exit_code;  // when the process exited on its own
  std::optional<int> signal;     // when a signal ended it

  static ExitStatus exited(int code) { return ExitStatus{code, std::nullopt}; }
  static ExitStatus killed_by(int signal_number) { return ExitStatus{std::nullopt, signal_number}; }
  // From a waitpid status word.
  static ExitStatus from_wait_status(int status);

  // "exit code 3", "signal 15 (Terminated)".
  std::string text() const;

  bool operator==(const ExitStatus&) const = default;
};

// So that GoogleTest prints the text in a failed comparison.
void PrintTo(const ExitStatus& status, std::ostream* out);

}  // namespace orb::test
