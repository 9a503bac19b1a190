// veltrino-cli at a real terminal (a pseudo-terminal from forkpty) against the scripted
// stand-in service: the device pick, the accept prompt, the pairing words and the hidden
// password, with what the terminal shows and how its settings are left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "orb/proto/paths.h"
#include "support/netns_child.h"
#include "support/scripted_service.h"
#include "support/temp_dir.h"

namespace orb::cli {
namespace {

using namespace std::chrono_literals;
using test::ScriptStep;

// Taken from a macro, so the build decides which program runs; it serves both as the path given to
// execv and as argv[0].
const std::string kCli = VELTRINO_CLI_PATH;
// Answers the language request that opens the scripts below. A null value means no language is
// set, and with the locale variables removed in the child the program then speaks the English the
// tests look for.
const std::string kLanguage =
    test::response_line(R"({"type":"setting_value","key":"language","value":null})");
constexpr const char* kDevice = "6f1b2c3d-0000-4000-8000-000000000001";
constexpr const char* kTransfer = "11111111-2222-4333-8444-555555555555";

// One run of the command line on a pseudo-terminal of its own.
class TerminalRun {
 public:
  // The child gets the terminal as its stdin, stdout, stderr and controlling terminal, and the
  // parent keeps the master end. That is why the bytes \x04 and \x03 typed later act as end of
  // input and as SIGINT.
  TerminalRun(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
              std::optional<std::filesystem::path> stdout_file = std::nullopt) {
    // The null arguments leave the terminal's settings and window size at the system's defaults,
    // so echo and line editing are on when the program starts.
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // These are added to the inherited environment and replace variables of the same name.
      for (const auto& [name, value] : env)
        ::setenv(name.c_str(), value.c_str(), 1);
      // Otherwise the locale of the machine running the tests could choose the language of the
      // prompts.
      for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES"})
        ::unsetenv(name);
      // Only descriptor 1 moves to the file; input and error output stay on the terminal, so a
      // test can tell prompts from results.
      if (stdout_file) {
        const int fd = ::open(stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
      }
      // execv wants pointers to non-const char. The strings live in the child's own copy of the
      // parent's memory, so nothing done to them reaches the test.
      std::vector<char*> argv{const_cast<char*>(kCli.c_str())};
      for (auto& a : args)
        argv.push_back(a.data());
      // execv finds the end of the arguments by this null. If it returns at all it has failed, and
      // _exit then ends the child without running the test program's exit handlers.
      argv.push_back(nullptr);
      ::execv(kCli.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~TerminalRun() {
    // status_ is set by finish() alone, so an assertion that leaves a test early ends up here with
    // the program still running. After finish() the pid has been reaped and may belong to another
    // process, so it must not be signalled again.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  // Reads until `text` has been shown (true) or the time runs out.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = 20s) {
    // A fixed end time keeps the limit for the whole wait, however many small pieces the output
    // comes in.
    const auto end = std::chrono::steady_clock::now() + limit;
    // shown_ keeps the output from the start of the run, so text shown before the call counts at
    // once. To wait for a second prompt, pass text that the first one does not contain.
    while (shown_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      // read_some also fails once the terminal has hung up, so a program that has ended stops the
      // wait before the limit.
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  // Goes in at the master end as if from a keyboard, so the terminal turns \r into a newline and
  // handles control characters. The odd cast silences the warning about an unused result.
  void type(std::string_view text) { (void)!::write(master_, text.data(), text.size()); }
  // The exit status (or 128 + signal) once it has ended.
  int finish() {
    // Draining comes before waiting: a program blocked on a full terminal buffer could never exit.
    // The loop stops at a hang-up or after 100 ms of silence.
    while (read_some(100)) {
    }
    int status = 0;
    // The terminal is closed once the program has let go of it; the program itself
    // ends right after.
    for (int i = 0; i < 1500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      // On a closed terminal read_some returns at once, so without the sleep the loop would spin
      // through its 1500 rounds before the program had time to end.
      if (!read_some(20)) ::usleep(20000);
    }
    // What it wrote just before it ended.
    while (read_some(50)) {
    }
    // An exit with 1 gives 1 and a death by SIGINT gives 128 + 2 = 130. Storing it also tells the
    // destructor that the process is already reaped.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *status_;
  }
  // Waits until the program has switched echo off: input typed before that is
  // discarded by the switch, as it is at any password prompt.
  bool wait_for_echo_off(std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (echo_on()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // Acts as the pause between two looks at the settings and also collects output that arrives
      // meanwhile.
      read_some(10);
    }
    return true;
  }
  // Asked at the master end, which on Linux reports the settings of the program's side. The parent
  // holds the master open, so this still works after the program has ended, and the tests use it
  // to see how the terminal was left.
  bool echo_on() {
    termios settings{};
    return ::tcgetattr(master_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  }
  const std::string& shown() const { return shown_; }

 private:
  // False means a timeout, a failed poll or the end of the terminal, and callers treat them alike.
  // One call takes at most 4096 bytes, so reading everything needs a loop.
  bool read_some(int timeout_ms) {
    pollfd ready{master_, POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) <= 0) return false;
    char chunk[4096];
    const ssize_t got = ::read(master_, chunk, sizeof chunk);
    // On Linux, reading the master after the last user of the other end has closed it fails with
    // EIO instead of returning 0; both count as the end.
    if (got <= 0) return false;
    shown_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string shown_;
  std::optional<int> status_;
};

class AtATerminal : public ::testing::Test {
 protected:
  // The XDG rules demand that the runtime directory be open to its owner only.
  void SetUp() override { ::chmod(runtime_.path().c_str(), 0700); }
  // Points the program at the two temporary directories of this test, away from the user's own
  // data. The last entry keeps it from starting a service itself.
  std::vector<std::pair<std::string, std::string>> env() {
    return {{"VELTRINO_DATA_DIR", data_.path().string()},
            {"XDG_RUNTIME_DIR", runtime_.path().string()},
            {"VELTRINO_NO_AUTOSPAWN", "1"}};
  }
  // Works out the socket from the same two directories as env(), which is how program and script
  // meet. Call it before the TerminalRun that needs it.
  std::unique_ptr<test::ScriptedService> serve(std::vector<test::Script> scripts) {
    proto::PathsEnvironment paths;
    paths.data_dir = data_.path().native();
    paths.xdg_runtime_dir = runtime_.path().native();
    const auto socket = proto::paths_socket_path(paths);
    auto service = test::ScriptedService::start(socket, std::move(scripts));
    // An ASSERT cannot be used in a function that returns a value, so a failed start is reported
    // here and a null pointer returned.
    EXPECT_TRUE(service) << service.error();
    return service ? std::move(*service) : nullptr;
  }
  test::TempDir runtime_{"vcli-run"};
  test::TempDir data_{"vcli-data"};
};

// Row i has an id ending in i, the name "Device i" and the address 198.18.0.(10 + i): row 3 is
// ...000000000003, "Device 3", 198.18.0.13. A test can thus rebuild the expected id from the row
// number.
std::string snapshot_with_devices(int count) {
  std::string devices;
  for (int i = 1; i <= count; ++i) {
    char id[40];
    // Twelve digits with leading zeros complete an id of 36 characters, which with its final null
    // fits the 40 bytes.
    std::snprintf(id, sizeof id, "6f1b2c3d-0000-4000-8000-%012d", i);
    devices += std::string(i > 1 ? "," : "") + R"({"id":")" + id + R"(","display_name":"Device )" +
               std::to_string(i) + R"(","public_key":"","addresses":["198.18.0.)" +
               std::to_string(10 + i) + R"("],"source":"local"})";
  }
  // The reporting device's own id ends in ff, which the decimal format above cannot produce, so it
  // never equals a row's id.
  return test::response_line(
      R"({"type":"snapshot","snapshot":{"seq":0,"captured_at_ms":0,"health":{"uptime_secs":1,"memory_rss_bytes":null,"subsystems":[]},"connectivity":"online","visibility":"everyone","visibility_expires_in_secs":null,"everyone_is_temporary":false,"device_id":"6f1b2c3d-0000-4000-8000-0000000000ff","display_name":"me","network_ssid":null,"auth":{"signed_in":false,"email":null,"user_id":null},"devices":[)" +
      devices + R"(],"modules":[]}})");
}

TEST_F(AtATerminal, ThePickListAlignsTenAndMoreRowsAndTakesAPlusSign) {
  // Device 0 marks an answer that must be refused: 21 nines are more than a 64-bit number can
  // hold. The accepted answers end with status 1 too, because the script replies to the send with
  // an error.
  for (const auto& [answer, device, status] : std::vector<std::tuple<std::string, int, int>>{
           {"+3\r", 3, 1}, {"11\r", 11, 1}, {std::string(21, '9') + "\r", 0, 1}}) {
    auto service =
        serve({{ScriptStep::read_line(), ScriptStep::write(kLanguage), ScriptStep::read_line(),
                ScriptStep::write(snapshot_with_devices(11)), ScriptStep::read_line(),
                ScriptStep::write(
                    test::response_line(R"({"type":"error","message":"not supported"})"))}});
    TerminalRun run({"send", "--text", "hi", "--pick-device"}, env());
    ASSERT_TRUE(run.wait_for("Send to> ")) << run.shown();
    // The space before 9 lines it up with the two digits of 10.
    EXPECT_NE(run.shown().find(" 9) Device 9 "), std::string::npos) << run.shown();
    EXPECT_NE(run.shown().find("10) Device 10 "), std::string::npos) << run.shown();
    EXPECT_NE(run.shown().find("    NAME                 SOURCE      ADDRESSES"), std::string::npos)
        << run.shown();
    run.type(answer);
    EXPECT_EQ(run.finish(), status) << run.shown();
    auto requests = service->requests();
    if (device == 0) {
      EXPECT_NE(run.shown().find("is not a valid selection"), std::string::npos) << run.shown();
      // Only the language and the snapshot were asked for, so the refused answer sent nothing.
      EXPECT_EQ(requests.size(), 2u);
    } else {
      ASSERT_EQ(requests.size(), 3u) << run.shown();
      char id[40];
      std::snprintf(id, sizeof id, "6f1b2c3d-0000-4000-8000-%012d", device);
      // The request must carry the id of the chosen row, not its number: "+3" has to become the id
      // ending in 003.
      EXPECT_EQ(nlohmann::json::parse(requests[2])["payload"]["device_id"], id);
    }
  }
}

TEST_F(AtATerminal, TheAcceptPromptTakesOnlyItsYesWords) {
  const std::string offer = test::share_event_line(
      std::string(R"({"type":"incoming_transfer","transfer_id":")") + kTransfer +
      R"(","offer":{"file_name":"a\rEvil\u001b[2J.txt","file_size":5,"chunk_size":1,"total_chunks":1,"sender_device_id":")" +
      kDevice + R"(","sender_name":"Peer","file_count":1}})");
  const std::string done =
      test::share_event_line(std::string(R"({"type":"transfer_complete","transfer_id":")") +
                             kTransfer + R"(","path":"/d/f"})");
  // Accepted are "y" in English, with the spaces around it ignored, and "JA" in German, in
  // capitals. "Yes", an empty line and the end of input must all reject.
  for (const auto& [answer, accepted, german] :
       std::vector<std::tuple<std::string, bool, bool>>{{" y \r", true, false},
                                                        {"JA\r", true, true},
                                                        {"Yes\r", false, false},
                                                        {"\r", false, false},
                                                        {"\x04", false, false}}) {
    // The offer goes out unasked right after the language reply. The script then answers
    // acceptance and refusal alike, so the exit status is 0 either way and the second request
    // alone shows what was decided.
    auto service = serve(
        {{ScriptStep::read_line(),
          ScriptStep::write(
              german
                  ? test::response_line(R"({"type":"setting_value","key":"language","value":"de"})")
                  : kLanguage),
          ScriptStep::write(offer), ScriptStep::read_line(),
          ScriptStep::write(test::response_line(R"({"type":"ok"})") + done)}});
    TerminalRun run({"receive"}, env());
    ASSERT_TRUE(run.wait_for(german ? "[j/N] " : "[y/N] ")) << run.shown();
    // The peer's name cannot move the cursor or clear the screen.
    EXPECT_EQ(run.shown().find("\x1b[2J"), std::string::npos);
    // Both control characters are shown as U+FFFD, and the harmless rest "[2J" stays as text. The
    // literal is split because the E of Evil would otherwise be read as one more hex digit of
    // \xBD.
    EXPECT_NE(run.shown().find("a\xEF\xBF\xBD"
                               "Evil\xEF\xBF\xBD[2J.txt"),
              std::string::npos)
        << run.shown();
    run.type(answer);
    EXPECT_EQ(run.finish(), 0) << run.shown();
    auto requests = service->requests();
    ASSERT_EQ(requests.size(), 2u) << answer << run.shown();
    EXPECT_EQ(nlohmann::json::parse(requests[1])["payload"]["cmd"], accepted ? "accept" : "reject")
        << answer;
  }
}

// End of input must count as a refusal that is sent to the service, not just as the end of the
// program.
TEST_F(AtATerminal, NoAnswerToThePairingWordsRefusesWithBothLines) {
  const std::string words =
      test::event_line(std::string(R"({"type":"pin_sas_ready","peer_device_id":")") + kDevice +
                       R"(","words":["apple","river","stone"]})");
  const std::string result = test::event_line(
      std::string(R"({"type":"pin_pairing_result","peer":{"id":")") + kDevice +
      R"(","display_name":"Peer","public_key":"","addresses":[],"paired":false},"peer_user_id":null,"error":null})");
  auto service = serve(
      {{ScriptStep::read_line(), ScriptStep::write(kLanguage), ScriptStep::read_line(),
        ScriptStep::write(test::response_line(R"({"type":"pin_created","pin":"123456"})") + words),
        ScriptStep::read_line(),
        ScriptStep::write(test::response_line(R"({"type":"ok"})") + result)}});
  TerminalRun run({"pair"}, env());
  ASSERT_TRUE(run.wait_for("Type y to pair, anything else refuses: ")) << run.shown();
  EXPECT_NE(run.shown().find("Your pairing PIN: 123456"), std::string::npos);
  EXPECT_NE(run.shown().find("Compare these words with the other device: apple river stone"),
            std::string::npos);
  run.type("\x04");
  EXPECT_EQ(run.finish(), 1) << run.shown();
  const auto& shown = run.shown();
  const auto no_answer = shown.find("No answer — the pairing was refused.");
  // find gives the first place, so this compares where each line first appears; the closing error
  // line repeats the refusal text further down.
  const auto refused = shown.find("Pairing refused: the words did not match.");
  EXPECT_NE(no_answer, std::string::npos) << shown;
  EXPECT_LT(no_answer, refused) << shown;
  EXPECT_NE(shown.find("Error: Pairing not completed: Pairing refused: the words did not match."),
            std::string::npos)
      << shown;
  auto requests = service->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2], std::string(R"({"cmd":"pin_confirm_sas","device_id":")") + kDevice +
                             R"(","matches":false})");
}

TEST_F(AtATerminal, ThePasswordIsAskedOnTheTerminalWithoutEcho) {
  // Sends standard output to a file, so the prompt can only reach the terminal by another way.
  test::TempDir out("vcli-out");
  auto service = serve(
      {{ScriptStep::read_line(), ScriptStep::write(kLanguage), ScriptStep::read_line(),
        ScriptStep::write(test::response_line(
            R"({"type":"auth_result","user_id":"6f1b2c3d-0000-4000-8000-000000000009","email":"who@x"})"))}});
  TerminalRun run({"login", "--email", "a@b"}, env(), out / "stdout");
  ASSERT_TRUE(run.wait_for("Password: ")) << run.shown();
  ASSERT_TRUE(run.wait_for_echo_off());
  // The spaces at both ends belong to the password and must arrive unchanged in the request below.
  run.type(" se cret \r");
  EXPECT_EQ(run.finish(), 0) << run.shown();
  EXPECT_EQ(run.shown().find("se cret"), std::string::npos) << run.shown();
  EXPECT_TRUE(run.echo_on());
  // The newline comes first because the user's Enter was not echoed. The address is the one in the
  // service's reply, not the one typed.
  EXPECT_EQ(test::read_text_file(out / "stdout"), "\n{\"email\":\"who@x\"}\n");
  auto requests = service->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], R"({"cmd":"auth_login","email":"a@b","password":" se cret "})");
}

// No service is started here, so both commands must get as far as the password prompt without one.
TEST_F(AtATerminal, EchoComesBackAfterTheEndOfInputAndAfterCtrlC) {
  {
    TerminalRun run({"login", "--email", "a@b"}, env());
    ASSERT_TRUE(run.wait_for("Password: "));
    ASSERT_TRUE(run.wait_for_echo_off());
    run.type("\x04");
    EXPECT_EQ(run.finish(), 1);
    EXPECT_NE(run.shown().find("failed to read password: unexpected end of file"),
              std::string::npos)
        << run.shown();
    EXPECT_TRUE(run.echo_on());
  }
  {
    TerminalRun run({"register", "--email", "a@b"}, env());
    ASSERT_TRUE(run.wait_for("Password: "));
    ASSERT_TRUE(run.wait_for_echo_off());
    // Interrupts with a password half typed. finish() gives 130 for a death by SIGINT as well as
    // for a plain exit with 130, so either passes.
    run.type("half");
    run.type("\x03");
    EXPECT_EQ(run.finish(), 128 + SIGINT) << run.shown();
    EXPECT_TRUE(run.echo_on());
  }
}

TEST_F(AtATerminal, DifferentPasswordsOnRegisterNeverReachTheService) {
  // With no service listening, the mismatch message shows that the comparison came before any
  // failure to connect.
  TerminalRun run({"register", "--email", "a@b"}, env());
  ASSERT_TRUE(run.wait_for("Password: "));
  ASSERT_TRUE(run.wait_for_echo_off());
  run.type("one\r");
  ASSERT_TRUE(run.wait_for("Confirm password: "));
  ASSERT_TRUE(run.wait_for_echo_off());
  run.type("two\r");
  EXPECT_EQ(run.finish(), 1);
  EXPECT_NE(run.shown().find("Error: passwords do not match"), std::string::npos) << run.shown();
}

}  // namespace
}  // namespace orb::cli

#include "support/daemon_process.h"

namespace orb::cli {
namespace {

// Today's answers of a real service in human form. The command line cannot start
// anything here (VELTRINO_NO_AUTOSPAWN); the service runs in its own namespace.
TEST(AtATerminalWithTheService, TodaysAnswersInHumanForm) {
  test::DaemonOptions options;
  options.program = test::orb_daemon_path();
  auto daemon = test::DaemonProcess::start(std::move(options));
  ASSERT_TRUE(daemon) << daemon.error();
  // The runs below cannot start a service themselves, so the socket has to exist before the first
  // of them.
  ASSERT_TRUE(daemon->wait_for_socket(15s));
  const std::vector<std::pair<std::string, std::string>> env = {
      {"VELTRINO_DATA_DIR", daemon->data_dir().string()},
      {"XDG_RUNTIME_DIR", daemon->runtime_dir().string()},
      {"VELTRINO_NO_AUTOSPAWN", "1"}};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string shown;
  };
  // The terminal turns each newline into \r\n, hence the line ends. For status only the label is
  // given, since the uptime varies; an empty device list has its own exit status 2.
  const std::vector<Case> cases = {
      {{"whoami"}, 0, "Not signed in.\r\n"},
      {{"logout"}, 0, "Signed out.\r\n"},
      {{"devices"}, 2, "No devices discovered.\r\n"},
      {{"status"}, 0, "Uptime:        "},
      {{"pair"}, 1, "Error: not connected to signaling server\r\n"},
      {{"contacts", "list"}, 1, "Error: sign-in required\r\n"},
      {{"paired"}, 0, "No paired devices.\r\n"},
      {{"config", "get", "language"}, 0, "language is not set\r\n"},
  };
  for (const auto& c : cases) {
    TerminalRun run(c.args, env);
    EXPECT_EQ(run.finish(), c.status) << c.args[0] << run.shown();
    EXPECT_NE(run.shown().find(c.shown), std::string::npos) << c.args[0] << "\n" << run.shown();
  }
  // Sign-in reaches the service, whose account service is not there.
  for (const char* command : {"login", "register"}) {
    TerminalRun run({command, "--email", "a@b"}, env);
    ASSERT_TRUE(run.wait_for("Password: ")) << run.shown();
    ASSERT_TRUE(run.wait_for_echo_off());
    run.type("pw\r");
    if (std::string_view(command) == "register") {
      ASSERT_TRUE(run.wait_for("Confirm password: ")) << run.shown();
      ASSERT_TRUE(run.wait_for_echo_off());
      run.type("pw\r");
    }
    EXPECT_EQ(run.finish(), 1) << run.shown();
    // Stops at "HTTP error: " because what follows depends on how the connection failed. Register
    // calls itself "registration" in the message.
    const std::string lead = std::string("Error: ") +
                             (std::string_view(command) == "register" ? "registration" : "login") +
                             " failed: HTTP error: ";
    EXPECT_NE(run.shown().find(lead), std::string::npos)
        << command << "\n"
        << run.shown();
  }
}

}  // namespace
}  // namespace orb::cli
