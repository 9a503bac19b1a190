// The terminal comes back as it was found on every way out of a program that holds it:
// the mode as saved, the main screen, the cursor shown and bracketed paste off.
#include "orb/term/terminal_session.h"

#include <gtest/gtest.h>

#include <csignal>

#include "support/pty_child.h"
#include "support/screen_model.h"

namespace orb::term {
namespace {

using test::ExitStatus;
using test::PtyChild;
using test::PtyOptions;
using test::ScreenModel;

// Starts the helper program on a pseudo-terminal with the action as its only argument. With
// no_terminal set it gets no controlling terminal, which makes opening the session fail.
PtyChild probe(const std::string& action, bool no_terminal = false) {
  PtyOptions options;
  options.program = TERMINAL_RESTORE_PROBE;
  options.args = {action};
  options.no_controlling_terminal = no_terminal;
  auto child = PtyChild::spawn(options);
  if (!child) ADD_FAILURE() << child.error();
  return std::move(*child);
}

// The helper prints "ready" only after its session is open, so seeing it directly behind the enter
// sequences means that setup is over and the mode can be inspected.
bool holds_the_terminal(PtyChild& child) {
  std::string ready(kEnterSequences);
  ready += "ready";
  return child.wait_for_output([&ready](std::string_view output) {
    return output.find(ready) != std::string_view::npos;
  });
}

// Checks the terminal after the program ended; returns what it printed once it had
// given the terminal back (a crash message, say).
std::string expect_restored(PtyChild& child, const termios& before) {
  const std::string& output = child.output();
  // Exactly once: the restore is idempotent.
  const auto first = output.find(kLeaveSequences);
  // Returning here also keeps npos out of the offset arithmetic below.
  if (first == std::string::npos) {
    ADD_FAILURE() << "never restored: " << output;
    return {};
  }
  EXPECT_EQ(output.find(kLeaveSequences, first + 1), std::string::npos);
  const std::size_t end = first + kLeaveSequences.size();
  // The model gets the output only up to the end of the leave sequences, so its state shows what
  // the restore itself did and can't be changed by text printed afterwards.
  ScreenModel model(100, 30);
  EXPECT_TRUE(model.feed(std::string_view(output).substr(0, end))) << model.error();
  EXPECT_FALSE(model.alternate_screen());
  EXPECT_FALSE(model.bracketed_paste());
  EXPECT_TRUE(model.cursor_visible());
  const auto mode = child.terminal_mode();
  if (!mode) {
    ADD_FAILURE() << mode.error();
  } else {
    EXPECT_TRUE(test::same_terminal_mode(*mode, before));
  }
  return output.substr(end);
}

struct ExitCase {
  const char* name;
  const char* action;
  // Left null for the actions that end by themselves; set where the helper waits for a key or a
  // signal.
  std::function<void(PtyChild&)> provoke;
  ExitStatus status;
};

class TerminalRestoreTable : public testing::TestWithParam<ExitCase> {};

TEST_P(TerminalRestoreTable, LeavesTheTerminalAsFound) {
  auto child = probe(GetParam().action);
  // Taken as the reference for the comparison at the end, since the mode read later may already be
  // the raw one.
  const termios before = child.initial_mode();
  ASSERT_TRUE(holds_the_terminal(child)) << child.output();
  // Checked only in the waiting cases: the others may have ended and restored the mode by the time
  // it is read.
  if (GetParam().provoke) {
    // The program waits for us, in raw mode.
    const auto raw = child.terminal_mode();
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->c_lflag & (ECHO | ICANON | ISIG), 0u);
    GetParam().provoke(child);
  }
  EXPECT_EQ(child.wait_exit(), GetParam().status) << GetParam().name;
  const std::string after = expect_restored(child, before);
  // Both sides are booleans: the exception text must follow the restore in the terminate case and
  // be absent in the others. Printed earlier, it would land on the alternate screen and disappear
  // with it.
  EXPECT_EQ(after.find("nobody catches this") != std::string::npos,
            std::string_view(GetParam().action) == "terminate")
      << "the message comes after the restore: " << after;
}

// ASSERT macros leave with a plain return, so they need a function or lambda that returns void.
void type_key(PtyChild& child) { ASSERT_TRUE(child.type("x").has_value()); }
std::function<void(PtyChild&)> signal_with(int signal_number) {
  // The number is captured by value because the lambda lives on in the table after signal_with has
  // returned.
  return [signal_number](PtyChild& child) { ASSERT_TRUE(child.send_signal(signal_number)); };
}

// The program must still die of the signal that hit it, so that its parent sees the true cause
// after the restore. Only "guard" deletes its session; the other actions leave it open, so there
// the restore can't come from the destructor. Signals are sent directly because with ISIG off,
// typing Ctrl+C would merely deliver a byte. An uncaught exception ends in std::abort, hence
// SIGABRT.
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalRestoreTable,
    testing::Values(ExitCase{"session ends", "guard", type_key, ExitStatus::exited(0)},
                    ExitCase{"exit with the session open", "exit", nullptr, ExitStatus::exited(0)},
                    ExitCase{"uncaught exception", "terminate", nullptr, ExitStatus::killed_by(SIGABRT)},
                    ExitCase{"segmentation fault", "segv", nullptr, ExitStatus::killed_by(SIGSEGV)},
                    ExitCase{"abort", "abort", nullptr, ExitStatus::killed_by(SIGABRT)},
                    ExitCase{"sigterm", "wait", signal_with(SIGTERM), ExitStatus::killed_by(SIGTERM)},
                    ExitCase{"sigint", "wait", signal_with(SIGINT), ExitStatus::killed_by(SIGINT)},
                    ExitCase{"sigquit", "wait", signal_with(SIGQUIT), ExitStatus::killed_by(SIGQUIT)},
                    ExitCase{"sighup", "wait", signal_with(SIGHUP), ExitStatus::killed_by(SIGHUP)}),
    [](const testing::TestParamInfo<ExitCase>& info) {
      std::string name;
      for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(TerminalRestore, StopGivesTheTerminalBackAndContinueTakesItAgain) {
  auto child = probe("stop");
  const termios before = child.initial_mode();
  ASSERT_TRUE(holds_the_terminal(child));
  ASSERT_TRUE(child.send_signal(SIGTSTP));
  // The leave sequences have to come before the process stops, as a stopped process can't write
  // any more.
  ASSERT_TRUE(child.wait_for_text(kLeaveSequences)) << child.output();
  ASSERT_TRUE(child.wait_stopped());
  // Stopped: the shell that resumes it would find its own mode.
  const auto stopped = child.terminal_mode();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(test::same_terminal_mode(*stopped, before));
  // The output already starts with the enter sequences from the first time, so the search after
  // SIGCONT begins at this offset; from 0 it would succeed at once.
  const std::size_t leave_at = child.output().find(kLeaveSequences);
  ASSERT_TRUE(child.send_signal(SIGCONT));
  ASSERT_TRUE(child.wait_for_output([leave_at](std::string_view output) {
    return output.find(kEnterSequences, leave_at) != std::string_view::npos;
  })) << child.output();
  // There is no second "ready" to wait for, so this relies on raw mode being set before the enter
  // sequences are written.
  const auto raw_again = child.terminal_mode();
  ASSERT_TRUE(raw_again.has_value());
  EXPECT_EQ(raw_again->c_lflag & (ECHO | ICANON), 0u);
  ASSERT_TRUE(child.type("q").has_value());
  EXPECT_EQ(child.wait_exit(), ExitStatus::exited(0));
  // The whole output is replayed here, taking the terminal twice and giving it back twice, which
  // is why expect_restored with its exactly-once check doesn't fit.
  ScreenModel model(100, 30);
  EXPECT_TRUE(model.feed(child.output())) << model.error();
  EXPECT_FALSE(model.alternate_screen());
  EXPECT_TRUE(model.cursor_visible());
  EXPECT_TRUE(test::same_terminal_mode(*child.terminal_mode(), before));
}

TEST(TerminalRestore, HangUpEndsTheProgramWithoutATerminalToRestore) {
  auto child = probe("wait");
  ASSERT_TRUE(holds_the_terminal(child));
  // With the master side closed the helper may be killed by SIGHUP, or its read may report the end
  // first and make it return 3. Which one wins is a race, so both count.
  child.close_master();
  const auto status = child.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->signal == SIGHUP || status->exit_code == 3) << status->text();
}

TEST(TerminalRestore, NoTerminalIsAnErrorBeforeAnythingIsWritten) {
  auto child = probe("guard", true);
  // 1 is the status the helper returns when open fails, before it prints "ready" or reads a key.
  EXPECT_EQ(child.wait_exit(), ExitStatus::exited(1));
}

}  // namespace
}  // namespace orb::term
