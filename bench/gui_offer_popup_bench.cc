// An offer from another device to its popup on screen, beside the same offer's event at
// a bare client of the receiving service, in one run. Device A of a two-device test LAN
// holds the test desktop (Xvfb, openbox, a private bus with the panel's watcher) and the
// program started minimised, whose own service starts beside it on the LAN; device B
// runs a second real service. B's service is asked to send a small file to A, 20 times
// one after another; for each offer the clock starts at that request and stops
//   ipc:   when the "incoming_transfer" event is read on a plain connection to A's service;
//   popup: when the offer's popup window is mapped (its X window viewable).
// Each offer is declined in its popup once that is up, which closes it, so the next one
// opens on the same spot. Counters: medians of both, and
// popup_over_ipc, the ratio of the medians. Needs root (it builds network namespaces);
// nothing leaves them.
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orb/proto/paths.h"
#include "support/daemon_process.h"
#include "support/desktop_rig.h"
#include "support/gui_process.h"
#include "support/ipc_client.h"
#include "support/status_notifier_watcher.h"
#include "support/test_lan.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orb::test::GuiProcess;
using orb::test::TestDesktop;

constexpr int kOffers = 20;

// A share module event of `type` on `line`: its payload.
std::optional<nlohmann::json> share_event(const std::string& line, std::string_view type) {
  const auto message = nlohmann::json::parse(line, nullptr, false);
  if (!message.is_object() || message.value("kind", "") != "event") return std::nullopt;
  const auto& data = message["data"];
  if (data.value("type", "") != "module" || data.value("module", "") != "share") return std::nullopt;
  if (data["payload"].value("type", "") != type) return std::nullopt;
  return data["payload"];
}

std::optional<nlohmann::json> share(orb::test::IpcClient& client, const nlohmann::json& payload) {
  auto reply = client.request(nlohmann::json({{"cmd", "module"}, {"module", "share"}, {"payload", payload}}).dump(),
                              30s);
  if (!reply) return std::nullopt;
  return reply->json["data"]["payload"];
}


// The incoming offers' events as a bare client of A's service reads them: when each came.
class OfferEvents {
 public:
  explicit OfferEvents(orb::test::IpcClient client) : client_(std::move(client)) {
    reader_ = std::thread([this] {
      while (!stop_) {
        auto line = client_.read_line(200ms);
        if (!line) {
          if (client_.at_end()) break;
          continue;
        }
        if (std::getenv("GUI_OFFER_BENCH_TRACE")) std::fprintf(stderr, "bare: %s\n", line->c_str());
        if (auto offer = share_event(*line, "incoming_transfer")) {
          std::lock_guard lock(mutex_);
          arrivals_.push_back({Clock::now(), offer->value("transfer_id", "")});
          arrived_.notify_all();
        }
      }
    });
  }
  ~OfferEvents() {
    stop_ = true;
    reader_.join();
  }
  struct Arrival {
    Clock::time_point at;
    std::string transfer_id;
  };
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return arrivals_.size();
  }
  // The arrival after the first `seen`, waiting up to `limit`.
  std::optional<Arrival> wait(std::size_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, limit, [&] { return arrivals_.size() > seen; })) return std::nullopt;
    return arrivals_[seen];
  }

 private:
  orb::test::IpcClient client_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Arrival> arrivals_;
  std::atomic<bool> stop_ = false;
  std::thread reader_;
};

struct Rig {
  // Declared first: the programs on the LAN keep its namespaces alive.
  std::optional<orb::test::TestLan> lan;
  std::unique_ptr<TestDesktop> desktop;
  std::unique_ptr<orb::test::StatusNotifierWatcher> watcher;
  std::filesystem::path data;
  std::optional<GuiProcess> gui;
  std::optional<orb::test::DaemonProcess> peer;
  std::optional<orb::test::IpcClient> peer_client;
  std::optional<orb::test::IpcClient> own_client;  // requests to A's service
  std::unique_ptr<OfferEvents> events;             // A's events, on a connection of their own
  Display* x = nullptr;
  std::string own_id;
  std::filesystem::path offered;
  std::string error;

  ~Rig() {
    events.reset();
    if (x != nullptr) XCloseDisplay(x);
    gui.reset();
    if (!data.empty()) orb::test::end_service(data);
  }

  std::filesystem::path own_socket() const {
    orb::proto::PathsEnvironment paths;
    paths.data_dir = data.string();
    paths.xdg_runtime_dir = desktop->runtime_dir().string();
    return orb::proto::paths_socket_path(paths);
  }

  bool start() {
    auto created = orb::test::TestLan::create(2);
    if (!created) return fail("test LAN: " + created.error());
    lan.emplace(std::move(*created));
    auto started = TestDesktop::start(lan->netns_path(1));
    if (!started) return fail("test desktop: " + started.error());
    desktop = std::move(*started);
    const auto programs = desktop->folder() / "bin";
    data = desktop->folder() / "data";
    std::filesystem::create_directories(data);
    orb::test::place_program(VELTRINO_GUI_PATH, programs);
    orb::test::place_program(ORB_DAEMON_PATH, programs);
    std::string failure;
    TestDesktop::wait_until([&] {
      auto made = orb::test::StatusNotifierWatcher::start(
          "unix:path=" + (desktop->runtime_dir() / "bus").string(), true);
      if (!made) failure = made.error();
      if (made) watcher = std::move(*made);
      return watcher != nullptr;
    });
    if (!watcher) return fail("watcher: " + failure);
    const orb::test::EnvChanges env = orb::test::gui_service_env(data);
    auto program = GuiProcess::start(*desktop, programs / "veltrino", {"--minimized"}, env, desktop->folder());
    if (!program) return fail("program: " + program.error());
    gui.emplace(std::move(*program));
    const bool up =
        gui->wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;") &&
        TestDesktop::wait_until(
            [&] {
              return gui->child().stderr_text().find("event bridge connected to daemon") != std::string::npos;
            },
            90s);
    if (!up) return fail("the program did not come up: " + gui->child().stderr_text());

    auto own = orb::test::IpcClient::connect(own_socket());
    if (!own) return fail("A's service: " + own.error());
    own_client.emplace(std::move(*own));
    auto listener = orb::test::IpcClient::connect(own_socket());
    if (!listener) return fail("A's service: " + listener.error());
    events = std::make_unique<OfferEvents>(std::move(*listener));
    auto snapshot = own_client->request(R"({"cmd":"get_snapshot"})", 30s);
    if (!snapshot) return fail("A's snapshot: " + snapshot.error());
    own_id = snapshot->json["data"]["snapshot"].value("device_id", "");

    orb::test::DaemonOptions options;
    options.program = ORB_DAEMON_PATH;
    options.network_namespace = lan->netns_path(2);
    auto started_peer = orb::test::DaemonProcess::start(std::move(options));
    if (!started_peer) return fail("B's service: " + started_peer.error());
    peer.emplace(std::move(*started_peer));
    auto client = peer->connect(30s);
    if (!client) return fail("B's service: " + client.error());
    peer_client.emplace(std::move(*client));
    const bool sees = TestDesktop::wait_until(
        [&] {
          auto reply = peer_client->request(R"({"cmd":"get_snapshot"})", 30s);
          if (!reply) return false;
          for (const auto& device : reply->json["data"]["snapshot"]["devices"])
            if (device.value("id", "") == own_id) return true;
          return false;
        },
        120s);
    if (!sees) return fail("B never listed A");
    offered = peer->folders().home->path() / "note.txt";
    std::ofstream(offered) << "a small file for the popup";

    // The X display is reached through its socket file, from outside the namespace too.
    x = XOpenDisplay(desktop->display().c_str());
    if (x == nullptr) return fail("no X connection to " + desktop->display());
    return true;
  }

  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }

  static Rig& get() {
    static Rig rig;
    static const bool started = rig.start();
    (void)started;
    return rig;
  }

  bool viewable(unsigned long xid) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(x, xid, &attributes) != 0 && attributes.map_state == IsViewable;
  }

  // The labels of the program's transfer popups now, with their X windows.
  std::map<std::string, unsigned long> popups() {
    std::map<std::string, unsigned long> found;
    for (const auto& window : gui->snapshot().value_or(nlohmann::json::array())) {
      const std::string label = window.value("label", "");
      if (label.starts_with("transfer-popup-")) found[label] = window.value("xid", 0ul);
    }
    return found;
  }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void BM_OfferEventToPopupMapped(benchmark::State& state) {
  auto& rig = Rig::get();
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  std::vector<double> ipc_ms, popup_ms;
  std::size_t seen = 0;
  int lost = 0;
  for (auto _ : state) {
    ipc_ms.clear();
    popup_ms.clear();
    lost = 0;
    for (int attempt = 0; static_cast<int>(popup_ms.size()) < kOffers && attempt < 3 * kOffers; ++attempt) {
      const auto before = rig.popups();
      const auto t0 = Clock::now();
      auto sent = share(*rig.peer_client, {{"cmd", "send"}, {"file", rig.offered.string()}, {"device_id", rig.own_id}});
      if (!sent || sent->value("transfer_id", "").empty()) {
        state.SkipWithError(("send refused: " + (sent ? sent->dump() : std::string("no reply"))).c_str());
        return;
      }
      // The new popup: first its X window, then the moment the window system maps it.
      std::string label;
      unsigned long xid = 0;
      std::optional<Clock::time_point> mapped;
      const auto deadline = t0 + 30s;
      while (!mapped && Clock::now() < deadline) {
        if (xid == 0) {
          for (const auto& [name, window] : rig.popups())
            if (!before.contains(name) && window != 0) {
              label = name;
              xid = window;
            }
          if (xid == 0) continue;
        }
        if (rig.viewable(xid)) mapped = Clock::now();
        else std::this_thread::sleep_for(200us);
      }
      const auto arrival = rig.events->wait(seen, mapped ? 30s : 1s);
      if (arrival) ++seen;
      if (std::getenv("GUI_OFFER_BENCH_TRACE"))
        std::fprintf(stderr, "offer %d: %s, %s, label %s\n", attempt, arrival ? "event" : "no event",
                     mapped ? "mapped" : "not mapped", label.c_str());
      // An offer that never came (the receiving side can refuse a sender for a while)
      // is counted and sent again.
      if (!mapped || !arrival) {
        ++lost;
        // What comes late of it is let go by before the next offer.
        std::this_thread::sleep_for(5s);
        seen = rig.events->count();
        for (const auto& [name, window] : rig.popups())
          (void)rig.gui->eval(name, "document.querySelector('[data-phase=asking] .button-secondary')?.click(); return true;");
        TestDesktop::wait_until([&] { return rig.popups().empty(); }, 30s);
        continue;
      }
      ipc_ms.push_back(ms_between(t0, arrival->at));
      popup_ms.push_back(ms_between(t0, *mapped));
      // Declined in its page, the offer's popup closes; the next one opens in its place.
      const std::string decline = "document.querySelector('[data-phase=asking] .button-secondary')";
      if (rig.gui->wait_for(label, "return !!" + decline + ";"))
        (void)rig.gui->eval(label, decline + ".click(); return true;");
      if (!TestDesktop::wait_until([&] { return !rig.popups().contains(label); }, 60s)) {
        state.SkipWithError(("popup " + label + " stayed open").c_str());
        return;
      }
    }
    if (popup_ms.empty()) {
      state.SkipWithError("no offer reached its popup");
      return;
    }
    state.SetIterationTime(median(popup_ms) / 1000.0);
  }
  const double ipc = median(ipc_ms), popup = median(popup_ms);
  state.counters["ipc_median_ms"] = ipc;
  state.counters["popup_median_ms"] = popup;
  state.counters["popup_over_ipc"] = ipc > 0 ? popup / ipc : 0;
  state.counters["ipc_max_ms"] = *std::max_element(ipc_ms.begin(), ipc_ms.end());
  state.counters["popup_max_ms"] = *std::max_element(popup_ms.begin(), popup_ms.end());
  state.counters["offers"] = static_cast<double>(popup_ms.size());
  state.counters["lost_offers"] = lost;
}
BENCHMARK(BM_OfferEventToPopupMapped)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
