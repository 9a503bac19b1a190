/*
 * Runs shell scripts on a pseudo-terminal and checks what the program sees of it: size, typed
 * input, pastes, hang-up, mode and network namespace. Tests wait for a marker the script prints
 * before they act or look at the output, because program and test run side by side. The later
 * tests fill the options themselves where they need a setting the helper doesn't take.
 */
#include "support/pty_child.h"

#include <gtest/gtest.h>

#include <csignal>

namespace orb::test {
namespace {

// Columns come before rows here, while stty size prints rows first: 100 by 30 shows up as "30
// 100".
PtyChild shell(const std::string& script, std::uint16_t columns = 100, std::uint16_t rows = 30) {
  PtyOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  options.columns = columns;
  options.rows = rows;
  auto child = PtyChild::spawn(options);
  if (!child) ADD_FAILURE() << child.error();
  return std::move(*child);
}

TEST(PtyChild, ProgramSeesATerminalOfTheGivenSize) {
  // The size is printed only if both stdin and stdout are terminals. "done" comes in either case,
  // so a failure shows up in the output and not as a timeout.
  auto child = shell("test -t 0 && test -t 1 && stty size; echo done", 100, 30);
  ASSERT_TRUE(child.wait_for_text("done"));
  EXPECT_NE(child.output().find("30 100"), std::string::npos) << child.output();
  EXPECT_EQ(child.wait_exit(), ExitStatus::exited(0));
}

TEST(PtyChild, TypedLinesAndResizesReachTheProgram) {
  auto child = shell("read line; echo \"got:$line\"; read again; stty size; echo end");
  ASSERT_TRUE(child.type("hello\r").has_value());
  ASSERT_TRUE(child.wait_for_text("got:hello"));
  // The resize comes before the second Enter. The script is still held by its second read, so stty
  // runs only once the new size is in place.
  ASSERT_TRUE(child.resize(40, 12).has_value());
  ASSERT_TRUE(child.type("x\r").has_value());
  ASSERT_TRUE(child.wait_for_text("end"));
  EXPECT_NE(child.output().find("12 40"), std::string::npos) << child.output();
}

TEST(PtyChild, PasteArrivesBetweenTheMarkers) {
  // The 17 bytes are the opening marker (6), "abcde" (5) and the closing marker (6). Raw mode
  // hands them over without waiting for Enter, and with echo off they appear only in the dump,
  // where od pads each character to four columns.
  auto child = shell("stty raw -echo; dd bs=1 count=17 2>/dev/null | od -c | head -3; echo end");
  ASSERT_TRUE(child.wait_for_output([](std::string_view) { return true; }));
  ASSERT_TRUE(child.paste("abcde").has_value());
  ASSERT_TRUE(child.wait_for_text("end"));
  EXPECT_NE(child.output().find("[   2   0   0   ~   a   b   c   d   e"), std::string::npos)
      << child.output();
}

TEST(PtyChild, ClosingTheMasterHangsTheProgramUp) {
  auto child = shell("echo ready; read line; echo never");
  ASSERT_TRUE(child.wait_for_text("ready"));
  child.close_master();
  const auto status = child.wait_exit();
  ASSERT_TRUE(status.has_value());
  // Any end but a clean exit will do, as the program may die by SIGHUP or fail on the terminal
  // that is gone.
  EXPECT_NE(*status, ExitStatus::exited(0));
}

TEST(PtyChild, TerminalModeAsTheProgramLeftIt) {
  // "changed" is printed after stty has finished, so the new mode is in force by then. The final
  // read keeps the program alive while the mode is queried.
  auto child = shell("stty raw -echo; echo changed; read x");
  ASSERT_TRUE(child.wait_for_text("changed"));
  const auto mode = child.terminal_mode();
  ASSERT_TRUE(mode.has_value()) << mode.error();
  EXPECT_FALSE(same_terminal_mode(*mode, default_pty_mode()));
  EXPECT_EQ(mode->c_lflag & ECHO, 0u);
  // What the program found stays what it found, however soon it changed the mode.
  EXPECT_TRUE(same_terminal_mode(child.initial_mode(), default_pty_mode()));
}

TEST(PtyChild, WithoutControllingTerminalThereIsNoTty) {
  PtyOptions options;
  options.program = "/bin/sh";
  // A failed redirection on exec ends the shell it runs in, so it is tried in a subshell. The
  // outer shell then goes on to exit 7, or leaves with 5 if /dev/tty could be opened.
  options.args = {"-c", "( exec 3<>/dev/tty ) 2>/dev/null && exit 5; exit 7"};
  options.no_controlling_terminal = true;
  auto child = PtyChild::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(child->wait_exit(), ExitStatus::exited(7));
}

TEST(PtyChild, RunsInTheNetworkNamespaceOfAnotherProcess) {
  // Must outlive the child's start, as its pid is what names the namespace to join.
  auto holder = NetnsChild::spawn(SpawnOptions{"/bin/sleep", {"30"}, {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(holder.has_value()) << holder.error();
  PtyOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "readlink /proc/self/ns/net"};
  options.network_of = holder->pid();
  auto child = PtyChild::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_EQ(child->wait_exit(), ExitStatus::exited(0));
  // The link text holds the namespace's inode, so finding the same text in the child's output
  // proves that both are in one namespace.
  const std::string holder_namespace =
      std::filesystem::read_symlink("/proc/" + std::to_string(holder->pid()) + "/ns/net");
  EXPECT_NE(child->output().find(holder_namespace), std::string::npos) << child->output();
}

}  // namespace
}  // namespace orb::test
