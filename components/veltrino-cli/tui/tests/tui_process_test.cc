// The real veltrino-cli's interactive mode on a pty, beside a real orb-daemon in a
// network namespace of its own (the UI joins it): what the screen shows, read through
// the screen model, and the terminal it leaves behind.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>

#include "orb/proto/lock_file.h"
#include "orb/term/style.h"
#include "restored_terminal.h"
#include "support/daemon_process.h"
#include "support/pty_child.h"
#include "support/screen_model.h"
#include "tui_screen.h"

namespace orb::tui {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;
using test::ExitStatus;
using test::PtyChild;
using test::ScreenModel;
using testing_support::expect_restored;
using testing_support::TuiScreen;

const std::filesystem::path kCli = VELTRINO_CLI_PATH;

// Gives each test a service of its own, with its socket ready before any UI starts. start() puts
// the UI on a pty in that service's namespace, and config_get() asks from a separate process, so a
// saved value is checked apart from what the UI draws.
class InteractiveAgainstTheService : public ::testing::Test {
 protected:
  void SetUp() override {
    test::DaemonOptions options;
    options.program = test::orb_daemon_path();
    auto started = DaemonProcess::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    daemon_ = std::make_unique<DaemonProcess>(std::move(*started));
    // The UI is started without autospawn by default, so the socket has to exist before the first
    // start() or the program would have nothing to connect to.
    auto ready = daemon_->wait_for_socket(15s);
    ASSERT_TRUE(ready) << ready.error();
  }
  void TearDown() override {
    // A service the UI started again runs in a session of its own: stop it by its lock.
    if (auto owner = proto::daemon_lock_read_owner(daemon_->data_dir())) {
      // The lock's owner is killed only when it is not the process this fixture started: either
      // that one has ended or the pid differs. A first service that still runs and holds the lock
      // is left to its DaemonProcess.
      if (daemon_->running() == false || static_cast<pid_t>(owner->pid) != daemon_->pid())
        ::kill(static_cast<pid_t>(owner->pid), SIGKILL);
    }
  }
  test::EnvChanges env(bool autospawn) const { return testing_support::tui_env(*daemon_, autospawn); }
  // The adjust hook runs last, after program, environment, size and namespace are filled in, so a
  // case can add to or replace any of them.
  TuiScreen start(std::uint16_t columns, std::uint16_t rows, bool autospawn = false,
                  const std::function<void(test::PtyOptions&)>& adjust = {}) {
    test::PtyOptions options;
    options.program = kCli;
    options.args = {"i"};
    options.env = env(autospawn);
    options.columns = columns;
    options.rows = rows;
    options.network_of = daemon_->pid();
    if (adjust) adjust(options);
    auto child = PtyChild::spawn(options);
    EXPECT_TRUE(child.has_value()) << child.error();
    return TuiScreen(std::move(*child), columns, rows);
  }
  // Runs the command line's config command as a second process in the service's namespace. A
  // failed run gives an empty string, in which the callers' searches find nothing, so their checks
  // fail too.
  std::string config_get(const std::string& key) {
    auto run = test::NetnsChild::run({kCli, {"config", "get", key}, env(false), std::nullopt, daemon_->pid()}, 20s);
    EXPECT_TRUE(run.has_value()) << run.error();
    return run ? run->stdout_text : "";
  }
  std::unique_ptr<DaemonProcess> daemon_;
};

// Compared with the whole trimmed row, so the spacing between tabs counts as much as the labels.
// The restart test also uses it to tell that the banner has gone.
const std::string kTabRow = "  1 Devices     2 Transfers     3 Contacts     4 Account     5 Settings";
const std::string kDevicesFooter = " s send · t text · p/P pin create/join · ↹ tab · ? help · q quit ·";

class FrameSizes : public InteractiveAgainstTheService,
                   public testing::WithParamInterface<std::pair<std::uint16_t, std::uint16_t>> {};

TEST_P(FrameSizes, HeaderTabsBodyAndFooterThenQuit) {
  const auto [columns, rows] = GetParam();
  TuiScreen screen = start(columns, rows);
  // The footer is on the last row, 29 of 30 or 59 of 60, and the style checks start once it reads
  // in full. The binding is copied by an init capture because a C++17 lambda cannot capture a
  // structured binding directly.
  ASSERT_TRUE(screen.wait_for([rows = rows](const ScreenModel& m) { return m.row_trimmed(rows - 1) == kDevicesFooter; }))
      << screen.dump();
  const ScreenModel& m = screen.model();
  EXPECT_TRUE(m.alternate_screen());
  EXPECT_TRUE(m.bracketed_paste());
  EXPECT_FALSE(m.cursor_visible());
  // rfind with position 0 can match only at the start of the row, so this is a prefix test.
  EXPECT_EQ(m.row_text(0).rfind(" veltrino   ", 0), 0u) << m.row_text(0);
  // Cells are addressed as column, then row. Column 1 of row 0 is the first letter of the product
  // name, after the leading blank.
  const auto& product = m.screen().at(1, 0).style;
  EXPECT_EQ(product.fg, term::colors::kBlack);
  EXPECT_EQ(product.bg, term::colors::kCyan);
  EXPECT_TRUE(product.bold);
  EXPECT_EQ(m.row_trimmed(1), kTabRow);
  // In the tab row, column 3 is the blank between "1" and "Devices", so the selected tab's colours
  // must cover its gaps as well as its letters.
  EXPECT_EQ(m.screen().at(3, 1).style, term::fg(term::colors::kBlack).with_bg(term::colors::kCyan).with_bold());
  // Column 20 falls on the "a" of "Transfers", a tab that is not selected: its number is at column
  // 16 and its label starts at 18.
  EXPECT_EQ(m.screen().at(20, 1).style, term::fg(term::colors::kGrey));
  EXPECT_EQ(m.row_text(2).rfind("┌ Devices (0) ─", 0), 0u) << m.row_text(2);
  EXPECT_EQ(m.screen().at(0, 2).style.fg, term::colors::kDarkGrey);
  EXPECT_TRUE(m.find("No devices discovered yet — searching…").has_value()) << screen.dump();
  // Column 1 of the footer is the "s" of "s send", so this checks the style of a key and not of
  // its description.
  EXPECT_EQ(m.screen().at(1, rows - 1).style, term::fg(term::colors::kCyan).with_bold());
  screen.type("q");
  EXPECT_EQ(screen.child().wait_exit(), ExitStatus::exited(0));
  expect_restored(screen.child(), columns, rows);
}

// Both sizes must give the same tab row and footer text, since the test compares them with the
// same constants. Only the last row's position and the restored size follow the parameters.
INSTANTIATE_TEST_SUITE_P(Sizes, FrameSizes,
                         testing::Values(std::pair<std::uint16_t, std::uint16_t>{100, 30},
                                         std::pair<std::uint16_t, std::uint16_t>{200, 60}));

TEST_F(InteractiveAgainstTheService, NameEditIsSavedByTheService) {
  TuiScreen screen = start(100, 30);
  ASSERT_TRUE(screen.wait_for_text("1 Devices")) << screen.dump();
  screen.type("5");
  ASSERT_TRUE(screen.wait_for_text("┌ Settings ")) << screen.dump();
  screen.type("\r");
  ASSERT_TRUE(screen.wait_for_text("┌ Device name ")) << screen.dump();
  // The text field shows the cursor, which the plain device list keeps hidden.
  EXPECT_TRUE(screen.model().cursor_visible());
  // 0x7f is what the backspace key sends. Eighty of them empty the field of the current name,
  // which must be shorter than that for the new name to stand alone.
  screen.type(std::string(80, '\x7f'));
  screen.type("Tui Box\r");
  ASSERT_TRUE(screen.wait_for_text("● Saved")) << screen.dump();
  // The saved message takes the footer's row, the last of the 30, so the colour is read at row 29.
  EXPECT_EQ(screen.model().screen().at(1, 29).style.fg, term::colors::kGreen);
  EXPECT_TRUE(screen.model().find("Tui Box").has_value());
  EXPECT_NE(config_get("display_name").find("\"value\":\"Tui Box\""), std::string::npos);
  screen.type("q");
  EXPECT_EQ(screen.child().wait_exit(), ExitStatus::exited(0));
}

TEST_F(InteractiveAgainstTheService, APasteLandsInTheInputAsText) {
  TuiScreen screen = start(100, 30);
  ASSERT_TRUE(screen.wait_for_text("1 Devices")) << screen.dump();
  screen.type("5");
  ASSERT_TRUE(screen.wait_for_text("┌ Settings ")) << screen.dump();
  screen.type("\r");
  ASSERT_TRUE(screen.wait_for_text("┌ Device name ")) << screen.dump();
  screen.type(std::string(80, '\x7f'));
  // The q inside the paste is text, not the quit key.
  ASSERT_TRUE(screen.child().paste("Pasted q Box").has_value());
  // Enter is typed only once the whole paste shows, so the name that is saved is the complete one.
  ASSERT_TRUE(screen.wait_for_text("Pasted q Box")) << screen.dump();
  screen.type("\r");
  ASSERT_TRUE(screen.wait_for_text("● Saved")) << screen.dump();
  EXPECT_NE(config_get("display_name").find("\"value\":\"Pasted q Box\""), std::string::npos);
  screen.type("q");
  EXPECT_EQ(screen.child().wait_exit(), ExitStatus::exited(0));
}

TEST_F(InteractiveAgainstTheService, TabSuggestsFoldersForTheSaveDirectory) {
  const auto home = daemon_->folders().home->path();
  // The two folders share the prefix typed below, so completion cannot settle on one and has to
  // offer both.
  std::filesystem::create_directories(home / "inbox-a");
  std::filesystem::create_directories(home / "inbox-b");
  TuiScreen screen = start(100, 30);
  ASSERT_TRUE(screen.wait_for_text("1 Devices")) << screen.dump();
  screen.type("5");
  ASSERT_TRUE(screen.wait_for_text("┌ Settings ")) << screen.dump();
  // The escape sequence is the Down key: it moves from the device name to the save directory, and
  // Enter opens that field.
  screen.type("\x1b[B\r");
  ASSERT_TRUE(screen.wait_for_text("┌ Save directory ")) << screen.dump();
  screen.type(std::string(200, '\x7f'));
  screen.type("~/inb\t");
  ASSERT_TRUE(screen.wait_for([](const ScreenModel& m) {
    return m.find("inbox-a/").has_value() && m.find("inbox-b/").has_value();
  })) << screen.dump();
  // Down moves from the first suggestion to the second and Enter takes it into the field. Nothing
  // is saved yet; that needs the second Enter below.
  screen.type("\x1b[B\r");
  // The field must now hold the full path with a trailing slash, so the typed "~" has been
  // replaced by the home folder.
  const std::string chosen = (home / "inbox-b").string() + "/";
  ASSERT_TRUE(screen.wait_for_text(chosen)) << screen.dump();
  screen.type("\r");
  ASSERT_TRUE(screen.wait_for_text("● Saved")) << screen.dump();
  EXPECT_NE(config_get("save_dir").find("inbox-b"), std::string::npos) << config_get("save_dir");
  screen.type("q");
  EXPECT_EQ(screen.child().wait_exit(), ExitStatus::exited(0));
}

TEST_F(InteractiveAgainstTheService, ResizeRedrawsAndShrinksPopUps) {
  TuiScreen screen = start(100, 30);
  ASSERT_TRUE(screen.wait_for_text("1 Devices")) << screen.dump();
  screen.type("?");
  ASSERT_TRUE(screen.wait_for_text("┌ Help — keyboard shortcuts ")) << screen.dump();
  EXPECT_EQ(screen.model().find("┌ Help")->first, 18);  // (100 - 64) / 2
  // Forty columns are fewer than the pop-up's 64, so it can no longer be centred and has to start
  // at column 0.
  screen.resize(40, 30);
  ASSERT_TRUE(screen.wait_for([](const ScreenModel& m) {
    const auto help = m.find("┌ Help");
    return help && help->first == 0;
  })) << screen.dump();
  EXPECT_EQ(screen.model().row_trimmed(0).rfind(" veltrino ", 0), 0u);
  screen.type("x");  // any key closes help
  // Help must be gone before q is typed, because any key closes it and the q would be used up by
  // that instead of quitting.
  ASSERT_TRUE(screen.wait_for([](const ScreenModel& m) { return !m.find("┌ Help").has_value(); }));
  screen.type("q");
  EXPECT_EQ(screen.child().wait_exit(), ExitStatus::exited(0));
}

TEST_F(InteractiveAgainstTheService, StoppedServiceBringsTheBannerAndTheRestartedOneClearsIt) {
  // The row has to hold the banner with its longer reason, 55 + 55 = 110 columns, which would be
  // cut at the 100 used elsewhere. Autospawn is on so that the UI can bring the service back
  // itself.
  TuiScreen screen = start(200, 30, true);
  ASSERT_TRUE(screen.wait_for_text("1 Devices")) << screen.dump();
  daemon_->kill_and_reap();
  // The reader's reason, or the writer's when it was waiting for a reply: the latest shows.
  const std::string banner = " Daemon connection lost — reconnecting…  (q to quit)  [";
  // The banner takes the place of the tab row. Either reason is accepted, since it depends on
  // whether a request was waiting when the connection broke.
  ASSERT_TRUE(screen.wait_for([&](const ScreenModel& m) {
    const std::string row = m.row_trimmed(1);
    return row == banner + "invalid response from daemon: daemon closed connection]" ||
           row == banner + "daemon closed connection]";
  }, 15s)) << screen.dump();
  EXPECT_EQ(screen.model().screen().at(2, 1).style, term::fg(term::colors::kBlack).with_bg(term::colors::kRed).with_bold());
  // The next poll starts the service again (it finds orb-daemon on PATH) and the banner goes.
  ASSERT_TRUE(screen.wait_for([&](const ScreenModel& m) { return m.row_trimmed(1) == kTabRow; }, 30s))
      << screen.dump();
  screen.type("q");
  EXPECT_EQ(screen.child().wait_exit(), ExitStatus::exited(0));
}

}  // namespace
}  // namespace orb::tui

namespace orb::tui {
namespace {

// One way of leaving the program. The test runs leave on a UI that is up, judges the exit with
// status_ok, and then checks the terminal unless restores is false.
struct ExitCase {
  // Also becomes the test's name, with each character that is not a letter or digit turned into an
  // underscore.
  const char* name;
  std::function<void(TuiScreen&)> leave;
  // A predicate and not a fixed status, because closing the master may rightly end in either of
  // two ways.
  std::function<bool(const ExitStatus&)> status_ok;
  std::function<void(test::PtyOptions&)> adjust = {};
  // What the program prints once it has given the terminal back (a crash message).
  std::string after_restore = {};
  // A hung-up terminal has nobody left to restore for.
  bool restores = true;
};

class InteractiveExits : public InteractiveAgainstTheService, public testing::WithParamInterface<ExitCase> {};

TEST_P(InteractiveExits, EveryWayOutRestoresTheTerminal) {
  TuiScreen screen = start(100, 30, false, GetParam().adjust);
  ASSERT_TRUE(screen.wait_for_text("1 Devices")) << screen.dump();
  // An ASSERT that fails inside leave ends only that function. The failure is recorded and the
  // test still goes on to wait for the exit.
  GetParam().leave(screen);
  const auto status = screen.child().wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(GetParam().status_ok(*status)) << status->text();
  if (!GetParam().restores) return;
  expect_restored(screen.child());
  if (!GetParam().after_restore.empty()) {
    const std::string& output = screen.child().output();
    const auto message = output.find(GetParam().after_restore);
    // Prints at most the last 2000 bytes. The size is compared first, because subtracting from a
    // shorter output would wrap around and make substr throw.
    ASSERT_NE(message, std::string::npos) << output.substr(output.size() > 2000 ? output.size() - 2000 : 0);
    // Looks for the last switch back from the alternate screen. If there is none, rfind gives
    // npos, the largest value, and the comparison fails as it should.
    EXPECT_LT(output.rfind("\x1b[?1049l"), message) << "the message comes after the restore";
  }
}

bool exited_zero(const ExitStatus& s) { return s == ExitStatus::exited(0); }
std::function<bool(const ExitStatus&)> killed_by(int signal_number) {
  return [signal_number](const ExitStatus& s) { return s == ExitStatus::killed_by(signal_number); };
}
// The program must die of the very signal it was sent, not exit with a code of its own, so whoever
// waits for it sees the true cause even though the terminal is restored first.
ExitCase signalled(const char* name, int signal_number) {
  return ExitCase{name, [signal_number](TuiScreen& s) { ASSERT_TRUE(s.child().send_signal(signal_number)); },
                  killed_by(signal_number)};
}

// The exception comes from inside the loop's read of the terminal, through a read
// preloaded into the program.
void preload_throwing_read(test::PtyOptions& options) {
  options.env.push_back({"LD_PRELOAD", TUI_THROWING_READ});
  // A sanitizer build wants its runtime first among the libraries; the preload comes
  // before it here.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The caller's options are kept and this one is added at the end after a colon. With the
  // variable unset the value is just ":verify_asan_link_order=0".
  options.env.push_back({"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"});
}

// Keys and end of input must give status 0, and signals a death by that signal. An uncaught
// exception ends in std::terminate and so in SIGABRT, with its message after the restore. With the
// master closed, the hang-up signal and the end of input race, so either outcome passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, InteractiveExits,
    testing::Values(
        ExitCase{"q", [](TuiScreen& s) { s.type("q"); }, exited_zero},
        ExitCase{"ctrl c", [](TuiScreen& s) { s.type("\x03"); }, exited_zero},
        ExitCase{"q inside a pop-up only types, then esc and q",
                 [](TuiScreen& s) {
                   s.type("P");
                   ASSERT_TRUE(s.wait_for_text("┌ Join with PIN ")) << s.dump();
                   s.type("q");
                   // The letter right after the box's edge shows that the field took the q as text
                   // and the program did not quit.
                   ASSERT_TRUE(s.wait_for([](const ScreenModel& m) { return m.find("│q").has_value(); })) << s.dump();
                   s.type("\x1b");
                   // The pop-up must have closed before the next q, or that one would be typed
                   // into the field as well.
                   ASSERT_TRUE(s.wait_for([](const ScreenModel& m) { return !m.find("Join with PIN").has_value(); }));
                   s.type("q");
                 },
                 exited_zero},
        ExitCase{"end of input",
                 [](TuiScreen& s) {
                   // The UI reads its keys from the input's pty, in raw mode there.
                   const auto mode = s.child().input_mode();
                   ASSERT_TRUE(mode.has_value()) << mode.error();
                   // With ISIG off, ctrl c reaches the program as the byte 0x03 and raises no
                   // signal, which is why the ctrl c case expects a plain exit with 0. ECHO and
                   // ICANON off mean keys are not echoed and arrive without waiting for a line.
                   EXPECT_EQ(mode->c_lflag & (ECHO | ICANON | ISIG), 0u);
                   s.child().end_input();
                 },
                 exited_zero, [](test::PtyOptions& o) { o.input_on_own_pty = true; }},
        signalled("sigterm", SIGTERM), signalled("sigint", SIGINT), signalled("sighup", SIGHUP),
        signalled("sigquit", SIGQUIT), signalled("sigsegv", SIGSEGV), signalled("sigabrt", SIGABRT),
        ExitCase{"uncaught exception", [](TuiScreen& s) { s.type("\x1c"); }, killed_by(SIGABRT),
                 preload_throwing_read, "thrown on the terminal's input"},
        ExitCase{"master closed", [](TuiScreen& s) { s.child().close_master(); },
                 [](const ExitStatus& st) { return st == ExitStatus::killed_by(SIGHUP) || st == ExitStatus::exited(0); },
                 {}, {}, false}),
    [](const testing::TestParamInfo<ExitCase>& info) {
      // gtest takes only letters, digits and underscores in these names, and they must be unique,
      // so "ctrl c" becomes "ctrl_c". The cast is needed because isalnum is undefined for negative
      // char values.
      std::string name;
      for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST_F(InteractiveAgainstTheService, WithoutATerminalItEndsWithStatusOne) {
  test::PtyOptions options;
  options.program = kCli;
  options.args = {"i"};
  options.env = env(false);
  options.network_of = daemon_->pid();
  options.no_controlling_terminal = true;
  auto child = PtyChild::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(child->wait_exit(), ExitStatus::exited(1));
}

// Uses no fixture, since no service may be running. Both folders are new and empty and autospawn
// is off, so the program finds no socket and cannot start a service to make one.
TEST(Interactive, UnreachableServiceFailsBeforeTheTerminalIsTouched) {
  test::TempDir runtime("tui-rt");
  // Replaces the folder's mode with access for the owner alone, as the XDG rules ask of a runtime
  // directory.
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
  test::TempDir data("tui-data");
  test::PtyOptions options;
  options.program = kCli;
  options.args = {"i"};
  options.env = {{"VELTRINO_DATA_DIR", data.path().string()}, {"XDG_RUNTIME_DIR", runtime.path().string()},
                 {"VELTRINO_NO_AUTOSPAWN", "1"}, {"LANG", std::nullopt}, {"LC_ALL", std::nullopt}};
  auto child = PtyChild::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(child->wait_exit(), ExitStatus::exited(1));
  // The sequence that enters the alternate screen must not occur anywhere in the output, so the
  // message below lands on the user's ordinary screen.
  EXPECT_EQ(child->output().find("\x1b[?1049h"), std::string::npos);
  EXPECT_NE(child->output().find("veltrino daemon is not running"), std::string::npos) << child->output();
}

}  // namespace
}  // namespace orb::tui
