// The screen model against a real terminal emulator: frames of the terminal UI with
// wide characters (CJK, fullwidth forms, emoji), one drawn whole and one drawn over it
// by the diff writer with a pop-up across wide characters, shown in a tmux pane of the
// test's own server. What tmux's capture-pane reads back equals the model's rows, so the
// model the other tests read the screen through counts cells as a terminal does.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "draw.h"
#include "orb/term/terminal.h"
#include "orb/term/terminal_session.h"
#include "support/netns_child.h"
#include "support/screen_model.h"
#include "support/temp_dir.h"

namespace orb::tui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint16_t kColumns = 100;
constexpr std::uint16_t kRows = 30;

proto::Uuid uuid(int n) { return *proto::uuid_parse(fmt::format("6f1b2c3d-0000-4000-8000-{:012}", n)); }

TuiApp wide_app() {
  TuiApp app = tui_app_new(RequestHandle(), std::make_shared<client::SteadyTuiClock>());
  app.display_name = "東京のノート";
  app.connectivity = "online";
  app.last_poll_ok_ms = 0;
  const char* names[] = {"東京のノートPC", "ＡＢＣ端末", "Phone 📎 of Ana", "会議室の大きな画面 🎉", "plain box"};
  int n = 0;
  for (const char* name : names) {
    proto::IpcDevice device;
    device.id = uuid(++n);
    device.display_name = name;
    device.addresses = {fmt::format("198.18.0.{}:4100", 10 + n)};
    device.platform = n % 2 ? "linux" : "android";
    app.devices.push_back(device);
  }
  app.devices_view.selected = 0;
  return app;
}

std::optional<fs::path> tmux_program() { return test::system_program("tmux"); }

// The test's own tmux server, on a socket in a folder of the test's own: it never
// meets a server of the user's, and it is killed at the end.
class TmuxServer {
 public:
  explicit TmuxServer(fs::path program) : program_(std::move(program)) {}
  ~TmuxServer() { (void)run({"kill-server"}); }

  tl::expected<test::RunResult, std::string> run(std::vector<std::string> args) {
    std::vector<std::string> full = {"-S", (folder_ / "socket").string(), "-f", "/dev/null"};
    full.insert(full.end(), args.begin(), args.end());
    return test::NetnsChild::run({program_, full,
                                  {{"TMUX", std::nullopt}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"},
                                   {"TERM", "xterm-256color"}},
                                  std::nullopt, std::nullopt},
                                 20s);
  }
  const test::TempDir& folder() const { return folder_; }

 private:
  fs::path program_;
  test::TempDir folder_{"vtui-tmux"};
};

TEST(TmuxCapture, AWideCharacterFrameReadsBackAsTheScreenModelShowsIt) {
  const auto tmux = tmux_program();
  ASSERT_TRUE(tmux) << "tmux is not installed (scripts/install-deps.sh installs it)";

  std::string bytes(term::kEnterSequences);
  term::Terminal terminal(kColumns, kRows, [&bytes](std::string_view out) -> tl::expected<void, std::string> {
    bytes += out;
    return {};
  });
  TuiApp app = wide_app();
  ASSERT_TRUE(terminal.draw([&app](term::Frame& frame) { tui_draw(frame, app); }));
  // Only what changed is written now: the selection moves and a pop-up covers halves of
  // wide characters, whose other halves must clear.
  app.devices_view.selected = 3;
  app.modals.push_back(modal::IncomingOffer{"報告書　最終版.pdf", "会議室の大きな画面", uuid(9), 3 * 1024 * 1024});
  ASSERT_TRUE(terminal.draw([&app](term::Frame& frame) { tui_draw(frame, app); }));

  test::ScreenModel model(kColumns, kRows);
  ASSERT_TRUE(model.feed(bytes)) << model.error();
  ASSERT_TRUE(model.find("報告書").has_value()) << model.text();

  TmuxServer server(*tmux);
  const fs::path frame = server.folder() / "frame.bin";
  std::ofstream(frame, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The pane writes the frame as it is (no line discipline changes) and stays open.
  const auto started = server.run({"new-session", "-d", "-x", std::to_string(kColumns), "-y",
                                   std::to_string(kRows), "-s", "frame",
                                   fmt::format("stty raw -echo; cat '{}'; exec sleep 300", frame.string())});
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(started->status, test::ExitStatus::exited(0)) << started->stderr_text;

  std::string expected;
  for (std::uint16_t y = 0; y < kRows; ++y) expected += model.row_trimmed(y) + "\n";
  std::string captured;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // -N keeps trailing blanks, which are then dropped as the model drops them.
    const auto capture = server.run({"capture-pane", "-p", "-N", "-t", "frame"});
    ASSERT_TRUE(capture) << capture.error();
    captured.clear();
    std::string_view rest = capture->stdout_text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view row = rest.substr(0, end);
      while (!row.empty() && row.back() == ' ') row.remove_suffix(1);
      captured += std::string(row) + "\n";
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (captured == expected) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(captured, expected);
  EXPECT_NE(captured.find("報告書　最終版.pdf"), std::string::npos) << captured;
  const auto cursor = server.run({"display-message", "-p", "-t", "frame", "#{cursor_x} #{cursor_y} #{cursor_flag}"});
  ASSERT_TRUE(cursor) << cursor.error();
  EXPECT_EQ(cursor->stdout_text, fmt::format("{} {} {}\n", model.cursor_x(), model.cursor_y(),
                                             model.cursor_visible() ? 1 : 0));
}

}  // namespace
}  // namespace orb::tui
