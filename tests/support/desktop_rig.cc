#include "support/desktop_rig.h"

#include "support/sanitizers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fstream>
#include <thread>

namespace orb::test {
namespace {

constexpr auto kStartTimeout = std::chrono::milliseconds(60000);

std::string bus_config(const std::filesystem::path& runtime_dir) {
  return fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={}/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                     runtime_dir.string());
}

// Claims a display number no other desktop of this machine uses, by an advisory lock on
// a file named for it, held until the returned descriptor closes. Xvfb cannot pick one
// itself here: in a fresh namespace every free abstract socket looks free, it takes no
// lock file, so every test's server would take :0 and share that display's files (the
// socket path, the compiled keymap), which now and then ends one of them.
std::optional<std::pair<int, int>> claim_display_number() {
  constexpr int kFirst = 100;
  constexpr int kCount = 800;
  const int start = static_cast<int>(::getpid()) % kCount;
  for (int step = 0; step < kCount; ++step) {
    const int number = kFirst + (start + step) % kCount;
    const std::string path = fmt::format("/tmp/.veltrino-test-display-{}.lock", number);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::pair{fd, number};
    ::close(fd);
  }
  return std::nullopt;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

bool TestDesktop::wait_until(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

tl::expected<std::unique_ptr<TestDesktop>, std::string> TestDesktop::start(
    std::optional<std::filesystem::path> network_namespace) {
  std::unique_ptr<TestDesktop> desktop(new TestDesktop());
  for (const auto& folder : {desktop->home(), desktop->runtime_dir(), desktop->data_home(),
                             desktop->config_home(), desktop->home() / ".cache",
                             desktop->home() / ".local" / "state"}) {
    std::filesystem::create_directories(folder);
  }
  ::chmod(desktop->runtime_dir().c_str(), 0700);

  auto xvfb_program = system_program("Xvfb");
  if (!xvfb_program) return tl::unexpected(std::string("Xvfb is not installed"));
  const auto claim = claim_display_number();
  if (!claim) return tl::unexpected(std::string("no free display number"));
  desktop->display_claim_ = claim->first;
  const std::string claimed = std::to_string(claim->second);
  // -displayfd writes the number once the server accepts clients. A server that ends
  // before it is ready is started again, a few times.
  std::string number;
  std::string failures;
  for (int attempt = 0; attempt < 3 && number.empty(); ++attempt) {
    auto xvfb = NetnsChild::spawn({.program = *xvfb_program,
                                   .args = {":" + claimed, "-displayfd", "1", "-screen", "0",
                                            "1920x1080x24", "-nolisten", "tcp"},
                                   .env = desktop->environment(),
                                   .working_dir = std::nullopt,
                                   .network_of = std::nullopt,
                                   .network_namespace = network_namespace});
    if (!xvfb) return tl::unexpected("Xvfb: " + xvfb.error());
    desktop->xvfb_.emplace(std::move(*xvfb));
    const bool timed_out = !wait_until(
        [&] {
          const std::string out = desktop->xvfb_->stdout_text();
          if (out.find('\n') == std::string::npos) return !desktop->xvfb_->running();
          number = trimmed(out);
          return true;
        },
        kStartTimeout);
    if (number.empty()) failures += desktop->xvfb_->stderr_text();
    if (timed_out) break;
  }
  if (number.empty()) return tl::unexpected("Xvfb did not start: " + failures);
  desktop->display_ = ":" + number;

  const std::filesystem::path config = desktop->folder() / "bus.conf";
  std::ofstream(config) << bus_config(desktop->runtime_dir());
  auto bus_program = system_program("dbus-daemon");
  if (!bus_program) return tl::unexpected(std::string("dbus-daemon is not installed"));
  // The bus runs as a child of the desktop, not forked away from a helper: a forked one
  // now and then went with its helper and left the tests a refused socket.
  auto bus = desktop->spawn(*bus_program, {"--nofork", "--config-file=" + config.string()});
  if (!bus) return tl::unexpected("dbus-daemon: " + bus.error());
  desktop->bus_.emplace(std::move(*bus));
  const auto bus_socket = desktop->runtime_dir() / "bus";
  const bool listening = wait_until(
      [&] {
        if (!desktop->bus_->running()) return true;
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", bus_socket.c_str());
        const bool accepted = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        ::close(probe);
        return accepted;
      },
      kStartTimeout);
  if (!listening || !desktop->bus_->running()) {
    return tl::unexpected("dbus-daemon did not listen: " + desktop->bus_->stderr_text());
  }

  auto openbox_program = system_program("openbox");
  if (!openbox_program) return tl::unexpected(std::string("openbox is not installed"));
  auto xprop = system_program("xprop");
  if (!xprop) return tl::unexpected(std::string("xprop is not installed"));
  // The window manager is up once it has put its check window on the root. Under load
  // openbox now and then ends at once, silently and with exit code 1; one that ends
  // before it manages the screen is started again, a few times.
  std::string openbox_failures;
  bool managed = false;
  for (int attempt = 0; attempt < 3 && !managed; ++attempt) {
    auto openbox = desktop->spawn(*openbox_program, {"--sm-disable"});
    if (!openbox) return tl::unexpected("openbox: " + openbox.error());
    desktop->openbox_.emplace(std::move(*openbox));
    bool ended = false;
    managed = wait_until(
        [&] {
          auto result = desktop->run(*xprop, {"-root", "_NET_SUPPORTING_WM_CHECK"});
          if (result && result->stdout_text.find("window id") != std::string::npos) return true;
          ended = !desktop->openbox_->running();
          return ended;
        },
        kStartTimeout) &&
              !ended;
    if (!managed) {
      const auto status = desktop->openbox_->exit_status();
      openbox_failures += (status ? "ended with " + status->text() : std::string("still running")) + ": " +
                          desktop->openbox_->stdout_text() + desktop->openbox_->stderr_text() + "; ";
      if (!ended) break;
    }
  }
  if (!managed) {
    return tl::unexpected("openbox did not start: " + openbox_failures +
                          (desktop->xvfb_->running() ? "" : "Xvfb ended: " + desktop->xvfb_->stderr_text()));
  }
  return desktop;
}

TestDesktop::~TestDesktop() {
  openbox_.reset();
  bus_.reset();
  xvfb_.reset();
  if (display_claim_ >= 0) ::close(display_claim_);
}

EnvChanges TestDesktop::environment(const EnvChanges& extra) const {
  EnvChanges env = {
      {"HOME", home().string()},
      {"XDG_RUNTIME_DIR", runtime_dir().string()},
      {"XDG_DATA_HOME", data_home().string()},
      {"XDG_CONFIG_HOME", config_home().string()},
      {"XDG_CACHE_HOME", (home() / ".cache").string()},
      {"XDG_STATE_HOME", (home() / ".local" / "state").string()},
      {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
      {"XDG_CONFIG_DIRS", "/etc/xdg"},
      {"NO_AT_BRIDGE", "1"},
      {"GIO_USE_VFS", "local"},
      {"GDK_BACKEND", "x11"},
      // Named outright rather than left for the libraries to find under XDG_RUNTIME_DIR:
      // a program that finds no bus runs on without one, and the GUI would then not
      // know of its own earlier start.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_dir() / "bus").string()},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"XAUTHORITY", std::nullopt},
      {"GTK_USE_PORTAL", std::nullopt},
  };
  if (!display_.empty()) env.push_back({"DISPLAY", display_});
#ifdef VELTRINO_ADDRESS_SANITIZER
  // The desktop libraries keep caches to the end of a run; a leak report would turn every
  // clean exit into a failure.
  env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
#endif
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

tl::expected<NetnsChild, std::string> TestDesktop::spawn(const std::filesystem::path& program,
                                                         std::vector<std::string> args,
                                                         const EnvChanges& extra,
                                                         std::optional<std::filesystem::path> cwd) const {
  return NetnsChild::spawn({.program = program,
                            .args = std::move(args),
                            .env = environment(extra),
                            .working_dir = std::move(cwd),
                            .network_of = xvfb_->pid()});
}

tl::expected<RunResult, std::string> TestDesktop::run(const std::filesystem::path& program,
                                                      std::vector<std::string> args,
                                                      const EnvChanges& extra,
                                                      std::optional<std::filesystem::path> cwd,
                                                      std::chrono::milliseconds timeout) const {
  return NetnsChild::run({.program = program,
                          .args = std::move(args),
                          .env = environment(extra),
                          .working_dir = std::move(cwd),
                          .network_of = xvfb_->pid()},
                         timeout);
}

tl::expected<std::filesystem::path, std::string> TestDesktop::screenshot(const std::string& name) const {
  auto import = system_program("import");
  if (!import) return tl::unexpected(std::string("imagemagick is not installed"));
  const std::filesystem::path out = folder() / (name + ".png");
  auto result = run(*import, {"-window", "root", out.string()}, {}, std::nullopt, kProgramExitTimeout);
  if (!result) return tl::unexpected(result.error());
  if (result->status != ExitStatus::exited(0)) return tl::unexpected(result->stderr_text);
  return out;
}

}  // namespace orb::test

namespace orb::test {

tl::expected<std::string, std::string> TestDesktop::pixel(const std::filesystem::path& png, int x, int y) const {
  auto convert = system_program("convert");
  if (!convert) return tl::unexpected(std::string("imagemagick is not installed"));
  auto result = NetnsChild::run({.program = *convert,
                                 .args = {png.string(), "-format",
                                          fmt::format("%[fx:int(255*p{{{},{}}}.r)],%[fx:int(255*p{{{},{}}}.g)],"
                                                      "%[fx:int(255*p{{{},{}}}.b)]",
                                                      x, y, x, y, x, y),
                                          "info:"},
                                 .env = {},
                                 .working_dir = std::nullopt,
                                 .network_of = std::nullopt},
                                kProgramExitTimeout);
  if (!result) return tl::unexpected(result.error());
  if (result->status != ExitStatus::exited(0)) return tl::unexpected(result->stderr_text);
  return trimmed(result->stdout_text);
}

}  // namespace orb::test
