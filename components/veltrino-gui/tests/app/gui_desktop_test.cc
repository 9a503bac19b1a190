// The program on a test desktop of its own: the real binary, Xvfb, openbox and a
// private session bus, driven through the test control socket.
#include <gtest/gtest.h>

#include <fstream>

#include "support/desktop_rig.h"
#include "support/dialog_keys.h"
#include "support/gui_process.h"
#include "orb/gui/app/desktop_plugins.h"

namespace orb::gui {
namespace {

using orb::test::GuiProcess;
using orb::test::TestDesktop;

// SetUp alone reads this path, which the build passes in as a macro. The tests start program_, the
// program as place_program puts it in a folder of the test desktop.
const std::filesystem::path kProgram = VELTRINO_GUI_PATH;

// The raw envelope the program answers a page message with.
std::string envelope_body(const std::string& cmd, const std::string& args = "{}") {
  // `cmd` goes through a JSON dump and so arrives quoted and escaped, while `args` is pasted in as
  // it stands and must be a JavaScript expression: {width: 400} with its bare key is fine. Posting
  // to the handler directly gives back the whole {"ok": ...} or {"err": ...} object, where the
  // page's own invoke would resolve or reject with what is inside it.
  return "return await window.webkit.messageHandlers.veltrino.postMessage({cmd: " +
         nlohmann::json(cmd).dump() + ", args: " + args + "});";
}

// Whether a file under `folder` holds `text`, as UTF-8 or as UTF-16 (the storage's form).
bool stored_anywhere(const std::filesystem::path& folder, const std::string& text) {
  // A zero byte after each byte is little-endian UTF-16 for ASCII only: "da" becomes 64 00 61 00.
  // Text with other characters would be found in its UTF-8 form alone.
  std::string wide;
  for (char c : text) wide += std::string{c, '\0'};
  // With an error code the walk does not throw when the folder is not there yet: the loop body
  // never runs and the answer is false. The caller polls, so false means "not seen so far".
  std::error_code error;
  // A failed step sets `error` and ends the walk.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file()) continue;
    const std::string bytes = orb::test::read_text_file(it->path());
    if (bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos) return true;
  }
  return false;
}

// Each test gets a fresh desktop, so the storage, login entries and default applications that one
// test leaves behind never reach another. Starts within one test do share them. A GuiProcess is a
// local of the test body, so it is gone before the fixture lets go of the desktop it runs on.
class GuiDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestDesktop::start();
    // A fatal failure in SetUp keeps googletest from running the test body, so the tests use
    // desktop_ without checking it.
    ASSERT_TRUE(started) << started.error();
    desktop_ = std::move(*started);
    // A folder with nothing in it: the program must find its front end inside itself.
    empty_ = desktop_->folder() / "empty";
    std::filesystem::create_directories(empty_);
    // The program alone in a folder: no orb-daemon beside it, so these tests start none.
    program_ = orb::test::place_program(kProgram, desktop_->folder() / "alone");
  }

  // Without `cwd` the program runs in empty_. A test names another folder when relative paths on
  // the command line must resolve against it.
  GuiProcess start(std::vector<std::string> args = {}, std::optional<std::filesystem::path> cwd = std::nullopt) {
    auto gui = GuiProcess::start(*desktop_, program_, std::move(args), {}, cwd ? cwd : empty_);
    if (!gui) ADD_FAILURE() << gui.error();
    return std::move(*gui);
  }

  // Both halves are needed: the document has loaded, and the object through which the tests
  // invoke, listen and emit is there. Every test calls this before its first script, and again for
  // each window it opens. It returns void because ASSERT_TRUE works only in such a function.
  static void wait_for_page(GuiProcess& gui, const std::string& label = "main") {
    ASSERT_TRUE(gui.wait_for(label, "return document.readyState === 'complete' && !!window.__VELTRINO__;"))
        << gui.child().stderr_text();
  }

  // Every path a test writes to lies under this desktop's folder or its data and config homes.
  std::unique_ptr<TestDesktop> desktop_;
  // Also the base of relative paths given to a default start: "first" is later expected back as
  // empty_ / "first".
  std::filesystem::path empty_;
  // The autostart tests expect the canonical form of this path in the login entry.
  std::filesystem::path program_;
};

TEST_F(GuiDesktop, MainWindowShowsTheEmbeddedPageCentred) {
  GuiProcess gui = start();
  wait_for_page(gui);
  // The window is shown and sized some time after the page has loaded, so its position is read
  // only once the size is right.
  ASSERT_TRUE(TestDesktop::wait_until([&] {
    const auto main = gui.window("main");
    return main.is_object() && main["visible"] == true && main["width"] == 380 && main["height"] == 580;
  })) << gui.snapshot().value_or(nullptr).dump();
  const auto main = gui.window("main");
  // On a screen of 1920 by 1080 this gives (770, 250), the corner from which the pixel checks
  // below count.
  EXPECT_EQ(main["x"], (1920 - 380) / 2);
  EXPECT_EQ(main["y"], (1080 - 580) / 2);

  // A script that fails becomes JSON null through value_or, so the comparison fails and prints it
  // instead of reading a result that is not there.
  EXPECT_EQ(gui.eval("main", "return location.origin;").value_or(nullptr), "veltrino://localhost");
  EXPECT_EQ(gui.eval("main", "return window.__VELTRINO__.label;").value_or(nullptr), "main");
  // The page's font comes out of the program too, typed so that the webview takes it.
  EXPECT_EQ(gui.eval("main", "const faces = await document.fonts.load(\"16px 'Sora Variable'\");"
                             "return faces.map((face) => face.status);")
                .value_or(nullptr),
            nlohmann::json::parse(R"(["loaded"])"));
  // No service answers here: past the first-run screens, the page says whom it is
  // waiting for.
  ASSERT_TRUE(gui.eval("main", "localStorage.setItem('onboarded', 'true');"
                               "localStorage.setItem('fileManagerIntroSeen', 'true'); location.reload(); return true;"));
  // The reload runs after the script has answered, so the old document may still count as
  // complete. The missing onboarding view tells the new page from the old one.
  ASSERT_TRUE(gui.wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__ && "
                                   "!document.querySelector('[data-view=onboarding]');"));
  // The compiler turns the escape into the ellipsis itself, so the page compares with the real
  // character and not with three dots.
  EXPECT_TRUE(gui.wait_for("main", "return document.getElementById('root').innerText.trim() === "
                                   "'Connecting to background service\u2026';"))
      << gui.eval("main", "return document.getElementById('root').innerText;").value_or(nullptr).dump();
  // The root element is measured in CSS pixels and the window in screen pixels. Both give 380 by
  // 580 only if the page fills the window at a scale of one.
  auto root = gui.eval("main", "const r = document.getElementById('root').getBoundingClientRect();"
                               "return [r.width, r.height];");
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, nlohmann::json::parse("[380, 580]"));
  // Two frames later the page has been painted.
  ASSERT_TRUE(gui.eval("main", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                               "return true;"));
  auto shot = desktop_->screenshot("main");
  ASSERT_TRUE(shot) << shot.error();
  // The page's background inside the window (the light or the dark palette, as the
  // desktop's colour scheme says), the bare root window around it.
  auto background = gui.eval("main", "return getComputedStyle(document.body).backgroundColor;");
  ASSERT_TRUE(background) << background.error();
  // Only the exact dark colour picks the dark value. Anything else is held against the light one,
  // so an unexpected colour fails below with the page's own value printed.
  const std::string expected = *background == "rgb(14, 14, 22)" ? "14,14,22" : "244,244,249";
  // The point (780, 260) lies ten pixels inside the window's left and top edges.
  EXPECT_EQ(desktop_->pixel(*shot, 770 + 10, 250 + 10).value_or(""), expected) << background->dump();
  // The point (760, 260) lies ten pixels left of the window, so a frame or shadow reaching that
  // far would fail here.
  EXPECT_EQ(desktop_->pixel(*shot, 770 - 10, 250 + 10).value_or(""), "0,0,0");

  // Read last, so that it covers the reload and all the scripts above. The prefix is the one that
  // ConsoleLinesOfAPageReachTheProgramsOutput shows a page error to carry.
  const std::string output = gui.child().stdout_text() + gui.child().stderr_text();
  EXPECT_EQ(output.find("CONSOLE ERROR"), std::string::npos) << output;
}

TEST_F(GuiDesktop, PageMessagesAreAnsweredWithExactEnvelopes) {
  std::filesystem::create_directories(desktop_->folder() / "from");
  // The relative name must come back joined to this start's working directory, the absolute one
  // unchanged.
  GuiProcess gui = start({"--send", "a b.txt", "/abs/c"}, desktop_->folder() / "from");
  wait_for_page(gui);
  const std::string from = (desktop_->folder() / "from").string();
  struct Case {
    std::string cmd;
    std::string envelope;
  };
  // The order matters: the first take_pending_send_files empties the list, so the same command
  // right after it must answer []. The refusals differ as well: an unknown command is "not found"
  // and a barred plugin command is "not allowed by ACL", while plugin:menu|new is reported by the
  // part after the bar alone.
  for (const Case& c : std::vector<Case>{
           {"take_pending_send_files", nlohmann::json({{"ok", {from + "/a b.txt", "/abs/c"}}}).dump()},
           {"take_pending_send_files", R"({"ok":[]})"},
           {"abcd", R"({"err":"Command abcd not found"})"},
           {std::string(31, 'x'), R"({"err":"Command )" + std::string(31, 'x') + R"( not found"})"},
           {"get_roster_status", R"({"err":"Command get_roster_status not found"})"},
           {"update_status", R"({"ok":null})"},
           {"plugin:window|set_title", R"({"err":"Command plugin:window|set_title not allowed by ACL"})"},
           {"plugin:dialog|message", R"({"err":"Command plugin:dialog|message not allowed by ACL"})"},
           {"plugin:updater|check", R"({"err":"Command plugin:updater|check not allowed by ACL"})"},
           {"plugin:menu|new", R"({"err":"Command new not found"})"},
       }) {
    auto answer = gui.eval("main", envelope_body(c.cmd));
    ASSERT_TRUE(answer) << c.cmd << ": " << answer.error();
    // The comparison is on the dumped text, which nlohmann::json writes without spaces, so the
    // expected strings have none either.
    EXPECT_EQ(answer->dump(), c.envelope) << c.cmd;
  }
}

TEST_F(GuiDesktop, FetchSeesTheTypeOfEachServedPath) {
  GuiProcess gui = start();
  wait_for_page(gui);
  // The script and the stylesheet are looked up in the page, so the test need not know their file
  // names. They are returned with the answers because the expected object uses them as keys.
  auto answers = gui.eval("main", R"(
    const module = document.querySelector('script[type=module]').getAttribute('src');
    const style = document.querySelector('link[rel=stylesheet]').getAttribute('href');
    const out = {};
    for (const path of ['', '/', '/nope', '/index.html?popup=true&id=1', module, style]) {
      const response = await fetch(path);
      out[path] = [response.status, response.headers.get('content-type'), (await response.text()).length > 0];
    }
    return [module, style, out];)");
  ASSERT_TRUE(answers) << answers.error();
  const std::string module = (*answers)[0];
  const std::string style = (*answers)[1];
  // An unknown path such as /nope is answered with an HTML page and status 200, not with 404. The
  // third value says only that the body is not empty. The order of the keys does not matter, as
  // nlohmann::json sorts them.
  EXPECT_EQ((*answers)[2], nlohmann::json({
                               {"", {200, "text/html", true}},
                               {"/", {200, "text/html", true}},
                               {"/nope", {200, "text/html", true}},
                               {"/index.html?popup=true&id=1", {200, "text/html", true}},
                               {module, {200, "text/javascript", true}},
                               {style, {200, "text/css", true}},
                           }));
}

TEST_F(GuiDesktop, FileSourcesServeRegularFilesOnlyToTheLocalOrigin) {
  // The space here, and the space, ampersand and non-ASCII letter in the file's name, come through
  // only if fileSrc encodes the path and the program decodes it again.
  const auto folder = desktop_->folder() / "fil es";
  std::filesystem::create_directories(folder / "sub");
  std::ofstream(folder / "ü&a b.txt") << "hello file";
  GuiProcess gui = start();
  wait_for_page(gui);
  // The body is passed on only for status 200, so every refusal compares as [404, ""] whatever
  // text came with it.
  auto fetched = [&](const std::filesystem::path& path) {
    return gui.eval("main", "const r = await fetch(window.__VELTRINO__.fileSrc(" + nlohmann::json(path.string()).dump() +
                                "));"
                                "return [r.status, r.status === 200 ? await r.text() : ''];");
  };
  EXPECT_EQ(fetched(folder / "ü&a b.txt").value_or(nullptr), nlohmann::json({200, "hello file"}));
  EXPECT_EQ(fetched(folder / "sub").value_or(nullptr), nlohmann::json({404, ""}));
  EXPECT_EQ(fetched(folder / "missing.txt").value_or(nullptr), nlohmann::json({404, ""}));
  // This path exists and can be read, but it is a device and not a regular file, so it gets the
  // same 404 as a folder or a missing file.
  EXPECT_EQ(fetched("/dev/null").value_or(nullptr), nlohmann::json({404, ""}));
}

TEST_F(GuiDesktop, MainWindowStaysAtLeastItsMinimumSize) {
  GuiProcess gui = start();
  wait_for_page(gui);
  // 100 by 100 is below the minimum both ways, so both sides must be raised, to 320 and 480. The
  // command itself succeeds, and the window's size is polled because it changes later.
  ASSERT_TRUE(gui.eval("main", "return await window.__VELTRINO__.invoke('plugin:window|set_size', "
                               "{width: 100, height: 100});"));
  EXPECT_TRUE(TestDesktop::wait_until([&] {
    const auto main = gui.window("main");
    return main["width"] == 320 && main["height"] == 480;
  })) << gui.window("main").dump();
}

TEST_F(GuiDesktop, LocalStorageSurvivesARestart) {
  {
    // The inner scope ends the first program before the second starts. With the first still
    // running, the second would hand over to it and exit, as
    // ALaterStartHandsItsPathsOverAndRaisesTheMainWindow shows.
    GuiProcess gui = start();
    wait_for_page(gui);
    ASSERT_TRUE(gui.eval("main", "localStorage.setItem('theme', 'dark-8c1f'); return true;"));
    // The webview writes its storage a moment after the change; quit once it is on disk.
    ASSERT_TRUE(TestDesktop::wait_until([&] { return stored_anywhere(desktop_->data_home() / "veltrino" / "webview", "dark-8c1f"); }));
    // The program may be gone before this answer reaches the test.
    (void)gui.eval("main", "window.__VELTRINO__.invoke('quit_app'); return true;");
    // The exit is awaited and must be a plain exit with code 0, so quit_app has to end the program
    // in an orderly way, not by a signal.
    auto status = gui.child().wait_exit(orb::test::kProgramExitTimeout);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, orb::test::ExitStatus::exited(0));
  }
  // The same desktop means the same data home, which is how the second start finds what the first
  // one stored.
  GuiProcess again = start();
  wait_for_page(again);
  EXPECT_EQ(again.eval("main", "return localStorage.getItem('theme');").value_or(nullptr), "dark-8c1f");
}

TEST_F(GuiDesktop, APageCannotLeaveTheLocalOrigin) {
  GuiProcess gui = start();
  wait_for_page(gui);
  // Each refusal leaves its line: the program's own, or the webview's for local files.
  struct Case {
    std::string target;
    std::string refusal;
  };
  for (const Case& c : std::vector<Case>{{"http://127.0.0.1:8080/", "navigation refused"},
                                         {"https://example.test/", "navigation refused"},
                                         {"about:blank", "navigation refused"},
                                         {"file:///etc/passwd", "Not allowed to load local resource"}}) {
    // Several targets share one refusal text, so the search starts where the output ended before
    // this attempt. Otherwise the line from an earlier case would satisfy the wait at once.
    const std::size_t before = gui.child().stderr_text().size();
    ASSERT_TRUE(gui.eval("main", "location.href = " + nlohmann::json(c.target).dump() + "; return true;"));
    ASSERT_TRUE(TestDesktop::wait_until([&] {
      return gui.child().stderr_text().find(c.refusal, before) != std::string::npos;
    })) << c.target << gui.child().stderr_text().substr(before);
    // Checked after the refusal has been logged, when the attempt is over, so an unchanged address
    // means that the page really stayed.
    EXPECT_EQ(gui.eval("main", "return location.href;").value_or(nullptr), "veltrino://localhost/index.html")
        << c.target;
  }
}

TEST_F(GuiDesktop, ConsoleLinesOfAPageReachTheProgramsOutput) {
  GuiProcess gui = start();
  wait_for_page(gui);
  ASSERT_TRUE(gui.eval("main", "console.error('marker 8c1f'); return true;"));
  EXPECT_TRUE(TestDesktop::wait_until([&] {
    // MainWindowShowsTheEmbeddedPageCentred looks for this same prefix to show that no error was
    // logged. If the format changes, that check would pass without meaning anything, so change
    // both together.
    return gui.child().stderr_text().find("CONSOLE ERROR marker 8c1f") != std::string::npos;
  })) << gui.child().stdout_text() << gui.child().stderr_text();
}

TEST_F(GuiDesktop, PopupsMayResizeThemselvesAndAnUnknownLabelGetsNoPluginCommand) {
  GuiProcess gui = start();
  wait_for_page(gui);
  // The label decides what a window may call, whatever page it shows. The popup's own
  // page would close the window at once here: no offer waits for it.
  ASSERT_TRUE(gui.open("transfer-popup-x", "index.html"));
  // The label without a suffix is the unknown one. It shows the same page as transfer-popup-x, so
  // any difference in the answers comes from the label.
  ASSERT_TRUE(gui.open("transfer-popup", "index.html"));
  wait_for_page(gui, "transfer-popup-x");
  wait_for_page(gui, "transfer-popup");
  EXPECT_EQ(gui.eval("transfer-popup-x", envelope_body("plugin:window|set_size", "{width: 400, height: 230}"))
                .value_or(nullptr)
                .dump(),
            R"({"ok":null})");
  // The answer only says that the request was accepted; the window takes its new height later.
  EXPECT_TRUE(TestDesktop::wait_until([&] { return gui.window("transfer-popup-x")["height"] == 230; }))
      << gui.window("transfer-popup-x").dump();
  // A known popup label opens only some of the window commands: set_size is answered above,
  // set_title is refused.
  EXPECT_EQ(gui.eval("transfer-popup-x", envelope_body("plugin:window|set_title", "{title: 'x'}"))
                .value_or(nullptr)
                .dump(),
            R"({"err":"Command plugin:window|set_title not allowed by ACL"})");
  // The same arguments go with each command, though only set_size has a use for them: the refusal
  // names the command and says nothing of its arguments.
  for (const std::string cmd : {"plugin:window|set_size", "plugin:event|listen", "plugin:window|close"}) {
    EXPECT_EQ(gui.eval("transfer-popup", envelope_body(cmd, "{width: 400, height: 230}")).value_or(nullptr).dump(),
              R"({"err":"Command )" + cmd + R"( not allowed by ACL"})");
  }
  // The refusals above concern plugin commands. The program's own command still answers a window
  // with an unknown label.
  EXPECT_EQ(gui.eval("transfer-popup", envelope_body("take_pending_send_files")).value_or(nullptr).dump(),
            R"({"ok":[]})");
  // A window closing itself may be gone before its answer arrives; it is not awaited.
  (void)gui.eval("transfer-popup-x", "window.__VELTRINO__.invoke('plugin:window|close'); return true;");
  // A window that is gone reads as null in the snapshot.
  EXPECT_TRUE(TestDesktop::wait_until([&] { return gui.window("transfer-popup-x").is_null(); }));
}

TEST_F(GuiDesktop, AutostartWritesAndRemovesTheLoginEntry) {
  GuiProcess gui = start();
  wait_for_page(gui);
  // The entry lies in the desktop's own config home, which starts without one, so the first
  // is_enabled must answer false.
  const auto entry = desktop_->config_home() / "autostart" / "app.veltrino.desktop";
  EXPECT_EQ(gui.eval("main", envelope_body("plugin:autostart|is_enabled")).value_or(nullptr).dump(),
            R"({"ok":false})");
  EXPECT_EQ(gui.eval("main", envelope_body("plugin:autostart|enable")).value_or(nullptr).dump(), R"({"ok":null})");
  // The expected text comes from the program's own function, so this pins the place of the file
  // and the path written into it, not the wording of the entry. The path is made canonical because
  // the entry holds the program's real location.
  EXPECT_EQ(orb::test::read_text_file(entry),
            windows::autostart_entry_text(std::filesystem::canonical(program_)));
  EXPECT_EQ(gui.eval("main", envelope_body("plugin:autostart|is_enabled")).value_or(nullptr).dump(),
            R"({"ok":true})");
  EXPECT_EQ(gui.eval("main", envelope_body("plugin:autostart|disable")).value_or(nullptr).dump(), R"({"ok":null})");
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(GuiDesktop, TheAutostartCommandsSwitchAndReadTheLoginEntry) {
  GuiProcess gui = start();
  wait_for_page(gui);
  // The same file that the plugin:autostart commands write, reached here through set_autostart and
  // get_autostart.
  const auto entry = desktop_->config_home() / "autostart" / "app.veltrino.desktop";
  auto call = [&](const std::string& cmd, const std::string& args = "{}") {
    return gui.eval("main", envelope_body(cmd, args)).value_or(nullptr).dump();
  };
  EXPECT_EQ(call("get_autostart"), R"({"ok":false})");
  // A string, a number, null and a missing field: none of them is converted to a boolean.
  for (const std::string args : {R"({enabled: "true"})", "{enabled: 1}", "{enabled: null}", "{}"}) {
    // Finding the prefix at position 0 makes this a "starts with" check. The detail after the
    // colon differs with the argument and is left open.
    EXPECT_EQ(call("set_autostart", args).rfind(R"({"err":"invalid args `enabled` for command `set_autostart`: )", 0),
              0u)
        << args;
  }
  // Checked before the first valid call, so a refused one that wrote the entry all the same would
  // show.
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(call("set_autostart", "{enabled: true}"), R"({"ok":null})");
  EXPECT_EQ(orb::test::read_text_file(entry), windows::autostart_entry_text(std::filesystem::canonical(program_)));
  EXPECT_EQ(call("get_autostart"), R"({"ok":true})");
  EXPECT_EQ(call("set_autostart", "{enabled: false}"), R"({"ok":null})");
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(call("get_autostart"), R"({"ok":false})");
}

// open_path and reveal_in_folder on the desktop's own handlers: a recording program is the
// default application for text files and folders, and a file manager of the test's own
// may own its name on the session bus.
TEST_F(GuiDesktop, OpenPathAndRevealInFolderHandTheWholePathToTheDesktop) {
  const auto opened = desktop_->folder() / "opened.txt";
  const auto recorder = desktop_->folder() / "record.sh";
  // The script appends its first argument as one line. A path split at a space would be recorded
  // cut short, and a second launch would add a line.
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << opened.string() << "\n";
  // The stream is a temporary, closed at the end of its statement, so the script is complete
  // before it is made executable.
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(desktop_->data_home() / "applications");
  // %f hands the application a plain file path. The links test uses %u instead, which hands over a
  // URL.
  std::ofstream(desktop_->data_home() / "applications" / "recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
      << " %f\nMimeType=text/plain;inode/directory;\n";
  std::ofstream(desktop_->config_home() / "mimeapps.list")
      << "[Default Applications]\ntext/plain=recorder.desktop\ninode/directory=recorder.desktop\n";
  const auto files = desktop_->folder() / "files";
  std::filesystem::create_directories(files);
  // Both names hold characters that a shell or a URI would treat specially. An unescaped # would
  // cut a URI short at "a b".
  const auto odd = files / "a&b^c.txt";
  const auto spaced = files / "a b#c.txt";
  std::ofstream(odd) << "text\n";
  std::ofstream(spaced) << "text\n";

  GuiProcess gui = start();
  wait_for_page(gui);
  auto call = [&](const std::string& cmd, const std::filesystem::path& path) {
    return gui.eval("main", envelope_body(cmd, "{path: " + nlohmann::json(path.string()).dump() + "}"))
        .value_or(nullptr);
  };
  // The whole record is compared, not just its last line, so each expected text repeats what
  // earlier steps left there. The application runs as a process of its own, hence the wait.
  auto recorded = [&](const std::filesystem::path& file, const std::string& lines) {
    return TestDesktop::wait_until([&] { return orb::test::read_text_file(file) == lines; });
  };

  // The file opens in its application as exactly its path; nothing else runs it.
  EXPECT_EQ(call("open_path", odd).dump(), R"({"ok":null})");
  ASSERT_TRUE(recorded(opened, odd.string() + "\n")) << orb::test::read_text_file(opened);
  const auto missing = call("open_path", files / "missing.txt");
  EXPECT_EQ(missing["err"].get<std::string>().rfind("failed to open path: ", 0), 0u) << missing.dump();
  EXPECT_NE(missing["err"].get<std::string>().find("No such file"), std::string::npos) << missing.dump();

  // No file manager on the bus: the folder that holds the file opens instead.
  EXPECT_EQ(call("reveal_in_folder", spaced).dump(), R"({"ok":null})");
  // The second line is the folder, not the file: opening the file itself would start its
  // application instead of showing where it lies.
  ASSERT_TRUE(recorded(opened, odd.string() + "\n" + files.string() + "\n")) << orb::test::read_text_file(opened);
  // A relative path is refused outright; it is not resolved against the program's working
  // directory.
  EXPECT_EQ(call("reveal_in_folder", "relative.txt")["err"].get<std::string>().rfind("failed to reveal in folder: ", 0),
            0u);

  // With one, it is asked to show the file's URI.
  const auto shown = desktop_->folder() / "shown.txt";
  const auto ready = desktop_->folder() / "file-manager.ready";
  auto file_manager = desktop_->spawn(FAKE_FILE_MANAGER_PATH, {shown.string(), ready.string()});
  ASSERT_TRUE(file_manager) << file_manager.error();
  // Without this wait the call could come before the file manager is on the bus, and the folder
  // would be opened as in the step before.
  ASSERT_TRUE(TestDesktop::wait_until([&] { return std::filesystem::exists(ready); }));
  EXPECT_EQ(call("reveal_in_folder", spaced).dump(), R"({"ok":null})");
  // The space becomes %20 and the # becomes %23, while the slashes stay. The file is read without
  // polling, so the command must not answer before the file manager has been given the URI.
  EXPECT_EQ(orb::test::read_text_file(shown), "file://" + files.string() + "/a%20b%23c.txt\n");
  // The record is the same as before: with a file manager present the folder is not opened as
  // well.
  EXPECT_EQ(orb::test::read_text_file(opened), odd.string() + "\n" + files.string() + "\n");
}

TEST_F(GuiDesktop, ShellOpenHandsWebAndMailLinksToTheirHandlerAndRefusesPaths) {
  // A recording handler for https and mailto links, found the way the desktop finds one.
  const auto record = desktop_->folder() / "opened.txt";
  // The same recording script as in the test above, registered here for URL schemes instead of
  // file types.
  const auto recorder = desktop_->folder() / "record.sh";
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << record.string() << "\n";
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(desktop_->data_home() / "applications");
  std::ofstream(desktop_->data_home() / "applications" / "recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n";
  std::ofstream(desktop_->config_home() / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n"
         "x-scheme-handler/mailto=recorder.desktop\n";

  GuiProcess gui = start();
  wait_for_page(gui);
  for (const std::string target : {"https://example.test/page?a=1", "mailto:someone@example.test"}) {
    EXPECT_EQ(gui.eval("main", envelope_body("plugin:shell|open", "{path: " + nlohmann::json(target).dump() + "}"))
                  .value_or(nullptr)
                  .dump(),
              R"({"ok":null})")
        << target;
  }
  // Each link starts a handler process of its own, so the two lines may land in either order.
  EXPECT_TRUE(TestDesktop::wait_until([&] {
    return orb::test::read_text_file(record) == "https://example.test/page?a=1\nmailto:someone@example.test\n" ||
           orb::test::read_text_file(record) == "mailto:someone@example.test\nhttps://example.test/page?a=1\n";
  })) << orb::test::read_text_file(record);
  // A bare path, a file URL and the program's own scheme all get one and the same refusal, taken
  // from the program so that its wording is kept in one place.
  for (const std::string target : {"/etc/passwd", "file:///etc/passwd", "veltrino://localhost/"}) {
    EXPECT_EQ(gui.eval("main", envelope_body("plugin:shell|open", "{path: " + nlohmann::json(target).dump() + "}"))
                  .value_or(nullptr),
              nlohmann::json({{"err", app::shell_open_refusal_text()}}))
        << target;
  }
}

TEST_F(GuiDesktop, AThousandConcurrentInvokesEachSettleWithTheirOwnAnswer) {
  // A single pending path, so that just one of the many calls for it can win.
  GuiProcess gui = start({"--send", "/only"});
  wait_for_page(gui);
  // All calls are sent before any is awaited. Each outcome is labelled with the command that its
  // own call sent, so a swapped answer would make a key such as "ok update_status []", which the
  // expected tally does not have.
  auto tally = gui.eval("main", R"(
    const v = window.__VELTRINO__;
    const commands = ["update_status", "take_pending_send_files", "no_such_command", "plugin:window|set_title"];
    const calls = [];
    for (let i = 0; i < 1000; i++) {
      const cmd = commands[i % 4];
      calls.push(v.invoke(cmd).then((value) => ["ok", cmd, JSON.stringify(value)],
                                    (error) => ["err", cmd, String(error)]));
    }
    const tally = {};
    for (const [kind, cmd, value] of await Promise.all(calls)) {
      const key = kind + " " + cmd + " " + value;
      tally[key] = (tally[key] || 0) + 1;
    }
    return tally;)");
  ASSERT_TRUE(tally) << tally.error();
  // Four commands in turn over 1000 calls make 250 each. For take_pending_send_files that is one
  // call that gets the path and 249 that find the list empty.
  EXPECT_EQ(*tally, nlohmann::json({
                        {"ok update_status null", 250},
                        {"ok take_pending_send_files [\"/only\"]", 1},
                        {"ok take_pending_send_files []", 249},
                        {"err no_such_command Command no_such_command not found", 250},
                        {"err plugin:window|set_title Command plugin:window|set_title not allowed by ACL", 250},
                    }));
}

TEST_F(GuiDesktop, AnEmitReachesEveryWindowInOrder) {
  GuiProcess gui = start();
  wait_for_page(gui);
  ASSERT_TRUE(gui.open("transfer-popup-y", "index.html"));
  wait_for_page(gui, "transfer-popup-y");
  // Both windows must be listening before the first emit, since the expected list starts with tick
  // 0.
  const std::string listen =
      "window.__ticks = []; await window.__VELTRINO__.listen('tick', (e) => window.__ticks.push(e.payload));"
      "return true;";
  ASSERT_TRUE(gui.eval("main", listen));
  ASSERT_TRUE(gui.eval("transfer-popup-y", listen));
  // The emits are sent without waiting for one another, which is what puts their order to the
  // test. The sending window listens too and must hear its own events.
  ASSERT_TRUE(gui.eval("transfer-popup-y", R"(
    const v = window.__VELTRINO__;
    const sent = [];
    for (let i = 0; i < 100; i++) sent.push(v.emit('tick', {n: i}));
    await Promise.all(sent);
    return true;)"));
  // The payloads {"n":0} to {"n":99}, in the order they were sent.
  nlohmann::json expected = nlohmann::json::array();
  for (int i = 0; i < 100; ++i) expected.push_back({{"n", i}});
  for (const std::string label : {"main", "transfer-popup-y"}) {
    // Events arrive after the emit has been answered, so the count is awaited first and the order
    // compared afterwards.
    EXPECT_TRUE(TestDesktop::wait_until([&] { return gui.eval(label, "return window.__ticks.length;").value_or(0) == 100; }));
    EXPECT_EQ(gui.eval(label, "return window.__ticks;").value_or(nullptr), expected) << label;
  }
}

TEST_F(GuiDesktop, ALaterStartHandsItsPathsOverAndRaisesTheMainWindow) {
  GuiProcess gui = start({"--send", "first"});
  wait_for_page(gui);
  const auto elsewhere = desktop_->folder() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // Runs the program a second time, to its end, in another folder. It has to exit by itself with
  // code 0 while the first one keeps running.
  auto later = [&](std::vector<std::string> args) {
    auto result = desktop_->run(program_, std::move(args), {}, elsewhere, orb::test::kProgramExitTimeout);
    ASSERT_TRUE(result) << result.error() << "\nthe first start's output:\n" << gui.child().stderr_text();
    EXPECT_EQ(result->status, orb::test::ExitStatus::exited(0)) << result->stderr_text;
  };
  ASSERT_TRUE(gui.eval("main", "window.__shares = []; await window.__VELTRINO__.listen('share-files', "
                               "(e) => window.__shares.push(e.payload)); return true;"));
  // The page has not yet asked for its pending files, so these two join "first" in the list and no
  // share-files event is sent.
  later({"--send", "a b", "c"});
  // Each relative path is resolved against the folder of the start that named it: "first" against
  // empty_, the others against `elsewhere`.
  EXPECT_EQ(gui.eval("main", "return await window.__VELTRINO__.invoke('take_pending_send_files');")
                .value_or(nullptr),
            nlohmann::json({(empty_ / "first").string(), (elsewhere / "a b").string(), (elsewhere / "c").string()}));
  EXPECT_EQ(gui.eval("main", "return window.__shares;").value_or(nullptr), nlohmann::json::array());

  ASSERT_TRUE(gui.eval("main", "return await window.__VELTRINO__.invoke('plugin:window|hide');"));
  // The window must be seen hidden first, or the wait for it to be visible could end on its state
  // from before the hand-over.
  ASSERT_TRUE(TestDesktop::wait_until([&] { return gui.window("main")["visible"] == false; }));
  later({"--send", "a b", "/abs/c"});
  EXPECT_TRUE(TestDesktop::wait_until([&] { return gui.window("main")["visible"] == true; }));
  // Now that the page has taken its pending files, the new paths come as one event that holds them
  // all, the absolute one unchanged.
  EXPECT_EQ(gui.eval("main", "return window.__shares;").value_or(nullptr),
            nlohmann::json::parse(R"([{"paths": [")" + (elsewhere / "a b").string() + R"(", "/abs/c"]}])"));

  // No paths: nothing is sent, the window is raised all the same.
  later({"--minimized"});
  later({"--send"});
  // Still the one event from the step before. With the empty list below, neither way of handing
  // over paths was used.
  EXPECT_EQ(gui.eval("main", "return window.__shares.length;").value_or(nullptr), 1);
  EXPECT_EQ(gui.eval("main", "return await window.__VELTRINO__.invoke('take_pending_send_files');")
                .value_or(nullptr),
            nlohmann::json::array());
}

// The error covers a missing tool or a run that failed to take place. The exit status of xdotool
// is in the result, for the caller to judge.
tl::expected<orb::test::RunResult, std::string> xdotool(const TestDesktop& desktop, std::vector<std::string> args) {
  auto program = orb::test::system_program("xdotool");
  if (!program) return tl::unexpected(std::string("xdotool is not installed"));
  return desktop.run(*program, std::move(args), {}, std::nullopt, orb::test::kProgramExitTimeout);
}

// A file and a folder chosen by typing their paths, as a user of the keyboard would. A
// folder dialog given no folder opens in the home folder: the recent-files view it would
// otherwise show cannot take a typed folder.
TEST_F(GuiDesktop, AnOpenDialogAnswersWhatTheUserTyped) {
  const auto file = desktop_->folder() / "picked file.txt";
  std::ofstream(file) << "x";
  const auto folder = desktop_->folder() / "saved here";
  std::filesystem::create_directories(folder);
  struct Case {
    const char* name;
    nlohmann::json options;
    std::filesystem::path chosen;
    std::string typed;
  };
  // The titles differ because the dialog to type into is found by its title.
  const Case cases[] = {
      {"a file", {{"title", "Choose one file"}}, file, file.string()},
      {"a folder", {{"title", "Choose one folder"}, {"directory", true}}, folder, folder.string()},
  };
  GuiProcess gui = start();
  wait_for_page(gui);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The promise is stored and not awaited: the script must answer while the dialog is still
    // open, so that the test can go on to type. A rejection is stored as an array, which can never
    // equal the expected path.
    ASSERT_TRUE(gui.eval("main", R"(
      window.__picked = undefined;
      window.__VELTRINO__.invoke('plugin:dialog|open', )" + c.options.dump() + R"()
          .then((value) => { window.__picked = value; }, (error) => { window.__picked = ['error', error]; });
      return true;)"));
    // Compared with undefined and not with null, so that a null answer also counts as an answer.
    const auto picked = [&] {
      return gui.eval("main", "return window.__picked !== undefined;").value_or(false) == true;
    };
    auto answered = orb::test::answer_dialog_by_typing(*desktop_, c.options.at("title"), c.typed, picked);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(gui.eval("main", "return window.__picked;").value_or(nullptr), c.chosen.string());
  }
}

// Drags onto `main` from a source that speaks the drop protocol itself: a drop, and a
// drag that passes over the window and goes away again.
TEST_F(GuiDesktop, FilesDraggedOntoTheMainWindowReachItsPageAndNeverNavigateIt) {
  const std::filesystem::path source = XDND_SOURCE_PATH;
  const auto first = desktop_->folder() / "a b.txt";
  const auto second = desktop_->folder() / "ü&.pdf";
  std::ofstream(first) << "a";
  std::ofstream(second) << "b";
  const nlohmann::json paths = nlohmann::json::array({first.string(), second.string()});
  // Positions are relative to the window's page, as are the 120 and 220 that the drag source is
  // given.
  auto at = [](int x, int y) { return nlohmann::json{{"x", x}, {"y", y}}; };
  auto event = [](const char* name, nlohmann::json payload) { return nlohmann::json::array({name, payload}); };
  // Entering carries no paths yet; they come with the drop alone.
  const nlohmann::json entered = event("drag-enter", {{"paths", nlohmann::json::array()}, {"position", at(118, 218)}});
  // The source ends at the point it was given and approaches it a pixel at a time: 118, 119, 120
  // across and 218, 219, 220 down.
  const nlohmann::json over[] = {event("drag-over", {{"position", at(118, 218)}}),
                                 event("drag-over", {{"position", at(119, 219)}}),
                                 event("drag-over", {{"position", at(120, 220)}})};
  struct Case {
    const char* name;
    std::vector<std::string> mode;
    // What the page hears, in order. After a drop the test sends a marker through the
    // program's own emit: it arrives behind everything the drop made, a late leave too.
    nlohmann::json heard;
  };
  const Case cases[] = {
      {"drop", {},
       nlohmann::json::array({entered, over[0], over[1], over[2],
                              event("drag-drop", {{"paths", paths}, {"position", at(120, 220)}}),
                              event("marker", nullptr)})},
      {"passing over", {"--leave"},
       nlohmann::json::array({entered, over[0], over[1], over[2], event("drag-leave", nullptr)})},
  };
  GuiProcess gui = start();
  wait_for_page(gui);
  // The source needs the window's X id, which reads as 0 until there is one.
  ASSERT_TRUE(TestDesktop::wait_until([&] {
    const nlohmann::json main = gui.window("main");
    return main.is_object() && main["visible"] == true && main["xid"] != 0;
  }));
  const nlohmann::json main = gui.window("main");
  const std::string xid = std::to_string(main["xid"].get<unsigned long>());
  const std::string page = main["uri"];
  ASSERT_TRUE(gui.eval("main", R"(
    window.__heard = [];
    window.__stayed = true;
    for (const name of ['drag-enter', 'drag-over', 'drag-drop', 'drag-leave', 'marker'])
      await window.__VELTRINO__.listen(name, (e) => window.__heard.push([name, e.payload ?? null]));
    return true;)"));
  // The options come first, then the window, the point and the files.
  auto drag = [&](std::vector<std::string> args) {
    args.insert(args.end(), {xid, "120", "220", first.string(), second.string()});
    return desktop_->run(source, std::move(args));
  };
  // The window manager may place a new window where it asked to be without telling the
  // toolkit, which then finds drop targets as if the window stood at the screen's corner
  // and refuses every drop. Moving the window to where it already is makes the window
  // manager confirm its place; a drag that passes over and is accepted shows it has.
  ASSERT_TRUE(TestDesktop::wait_until([&] {
    xdotool(*desktop_, {"windowmove", xid, std::to_string(main["x"].get<int>()), std::to_string(main["y"].get<int>())});
    auto probe = drag({"--leave"});
    // A try counts only if the source reports success and the page has heard the leave; otherwise
    // the move and the drag are both made again.
    return probe && probe->status == orb::test::ExitStatus::exited(0) &&
           gui.wait_for("main", "return window.__heard.some(([name]) => name === 'drag-leave');");
  }));
  // The tries above left their own events in the list.
  ASSERT_TRUE(gui.eval("main", "window.__heard = []; return true;"));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dragged = drag(c.mode);
    ASSERT_TRUE(dragged) << dragged.error();
    EXPECT_EQ(dragged->status, orb::test::ExitStatus::exited(0)) << dragged->stdout_text << dragged->stderr_text;
    // The last expected event is the one to wait for: the marker after a drop, the leave after a
    // drag that passes over.
    const std::string last = c.heard.back()[0];
    if (last == "marker") {
      ASSERT_TRUE(gui.eval("main", "await window.__VELTRINO__.emit('marker'); return true;"));
    }
    ASSERT_TRUE(gui.wait_for("main", "return window.__heard.some(([name]) => name === '" + last + "');"))
        << gui.child().stderr_text();
    // Reading and clearing happen in one script, so no event can fall between them and the next
    // case starts with an empty list.
    EXPECT_EQ(gui.eval("main", "const heard = window.__heard; window.__heard = []; return heard;").value_or(nullptr),
              c.heard);
    // Gives the address if the page is still the same one and false otherwise, so a single
    // comparison checks both.
    EXPECT_EQ(gui.eval("main", "return window.__stayed === true && location.href;").value_or(nullptr), page);
    // The program's own record of the address must agree with what the page says.
    EXPECT_EQ(gui.window("main")["uri"], page);
  }
}

TEST_F(GuiDesktop, AMinimisedStartWithoutATrayShowsTheMainWindow) {
  GuiProcess gui = start({"--minimized"});
  wait_for_page(gui);
  EXPECT_TRUE(TestDesktop::wait_until([&] { return gui.window("main")["visible"] == true; }));
  // Looked for without waiting, so the line must have been written by the time the window is seen.
  // It shows that the tray really was missing here, which is the case this test is about.
  EXPECT_NE(gui.child().stderr_text().find("failed to set up system tray"), std::string::npos);
}

}  // namespace
}  // namespace orb::gui
