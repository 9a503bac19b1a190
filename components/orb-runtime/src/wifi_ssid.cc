// The Wi-Fi name lookup through iw, and its 30-second cache.
#include "orb/runtime/wifi_ssid.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "orb/proto/utf8.h"
#include "orb/rt/blocking.h"
#include "orb/rt/single_flight.h"

// Finds the name of the connected Wi-Fi network by running iw for each wireless interface in turn,
// and keeps the answer, or the lack of one, for a short time. WifiSsidCache::current answers from
// the cache when it can; otherwise it starts look_up through the single flight, which runs the
// probe on a thread pool because the probe blocks on a child process. In the default probe,
// run_captured collects the program's output and parse_iw_link_ssid picks out the name. State is
// held by shared pointer, so a lookup can outlive the cache object.
extern char** environ;

namespace orb::runtime {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// A pipe whose ends are closed when it goes away.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
};

// The standard output of `argv` when it exits with status 0 within `limit`; the
// program is killed when it takes longer.
std::optional<std::string> run_captured(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds limit) {
  Pipe out;
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 below gives it a copy without
  // that flag as its standard output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  out.read_end = fds[0];
  out.write_end = fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out.write_end);
  // With the parent's write end closed, read can report end of file once the child's copy is gone;
  // -1 keeps the destructor from closing the same number a second time.
  out.write_end = -1;
  if (spawned != 0) return std::nullopt;

  std::string output;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Worked out anew each round, so output arriving in pieces or a signal cannot stretch the
    // limit; less than 1 ms left rounds to 0 and counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd wait{out.read_end, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buffer[4096];
    const auto got = ::read(out.read_end, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  // A killed child has to be waited for too, or it would stay a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

}  // namespace

std::optional<std::string> parse_iw_link_ssid(std::string_view output) {
  while (!output.empty()) {
    const auto end = output.find('\n');
    auto line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    line = trim(line);
    // The trimmed line must start with the label, so a "BSSID:" line does not match. "\tSSID: Home
    // Net" gives "Home Net"; an empty name lets the search go on.
    if (!line.starts_with("SSID:")) continue;
    const auto name = trim(line.substr(5));
    if (!name.empty()) return proto::utf8_lossy(name);
  }
  return std::nullopt;
}

std::optional<std::string> iw_link_ssid_probe() {
  std::error_code error;
  std::vector<std::string> wireless;
  // The error_code forms report instead of throwing: a missing directory ends the loop with an
  // empty list, and so with no name.
  for (std::filesystem::directory_iterator it("/sys/class/net", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    if (std::filesystem::exists(it->path() / "wireless", ignored)) {
      wireless.push_back(it->path().filename().string());
    }
  }
  // Directory order is unspecified; sorting makes the choice repeatable, with wlan0 asked before
  // wlan1 when both are connected.
  std::sort(wireless.begin(), wireless.end());
  for (const auto& interface : wireless) {
    auto output = run_captured({"iw", "dev", interface, "link"},
                               std::chrono::duration_cast<std::chrono::milliseconds>(kIwTimeLimit));
    if (!output) continue;
    if (auto name = parse_iw_link_ssid(*output)) return name;
  }
  return std::nullopt;
}

struct WifiSsidCache::State {
  State(boost::asio::any_io_executor executor, std::shared_ptr<rt::Clock> clock_in,
        std::shared_ptr<boost::asio::thread_pool> pool_in, WifiSsidProbe probe_in)
      : clock(std::move(clock_in)),
        pool(std::move(pool_in)),
        probe(probe_in ? std::move(probe_in) : WifiSsidProbe(iw_link_ssid_probe)),
        flight(std::move(executor)) {}

  // The cached result while it is fresh.
  std::optional<std::optional<std::string>> fresh() {
    std::lock_guard lock(mutex);
    // The outer optional says whether the cache is fresh, the inner whether a name was found, so a
    // lookup without a result is remembered as well and not repeated at once.
    if (looked_up_at && clock->now() - *looked_up_at < kWifiSsidCacheFor) return result;
    return std::nullopt;
  }

  std::shared_ptr<rt::Clock> clock;
  std::shared_ptr<boost::asio::thread_pool> pool;
  WifiSsidProbe probe;
  std::mutex mutex;
  std::optional<rt::Clock::time_point> looked_up_at;
  std::optional<std::string> result;
  rt::SingleFlight<std::optional<std::string>> flight;
};

boost::asio::awaitable<std::optional<std::string>> WifiSsidCache::look_up(
    std::shared_ptr<State> state) {
  // A caller that joined late finds the lookup that ended meanwhile.
  if (auto cached = state->fresh()) co_return *cached;
  auto probe = state->probe;
  auto found = co_await rt::run_blocking(*state->pool, std::move(probe));
  std::optional<std::string> name = found ? std::move(*found) : std::nullopt;
  // Locked only after the co_await, so the mutex is not held while suspended. The age counts from
  // the lookup's end.
  std::lock_guard lock(state->mutex);
  state->looked_up_at = state->clock->now();
  state->result = name;
  co_return name;
}

WifiSsidCache::WifiSsidCache(boost::asio::any_io_executor executor,
                             std::shared_ptr<rt::Clock> clock,
                             std::shared_ptr<boost::asio::thread_pool> pool, WifiSsidProbe probe)
    : state_(std::make_shared<State>(std::move(executor), std::move(clock), std::move(pool),
                                     std::move(probe))) {}

boost::asio::awaitable<std::optional<std::string>> WifiSsidCache::current() {
  if (auto cached = state_->fresh()) co_return *cached;
  // The lambda captures its own copy of the shared pointer, not this, so the lookup does not
  // depend on the cache object surviving.
  auto state = state_;
  auto start = [state] { return look_up(state); };
  auto outcome = co_await state->flight.run(std::move(start));
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

}  // namespace orb::runtime
