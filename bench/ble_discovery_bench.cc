// Bluetooth LE discovery over the BlueZ adapter against a fake radio, side by side in
// one run. The BlueZ path is the real one: each machine has a private bus daemon with
// the tests' fake org.bluez on it, our BlueZ platform on a connection of its own, and
// the backend on top. The fake radio is the same backend on a platform with no bus at
// all: the same advertisements, reports and identity reads handed to it in process.
// The ratio (BlueZ / fake radio) is what the bus daemon, the fake's signals and our
// D-Bus layer add to the backend's own cost.
//
// Reports per second: kAdvertisers machines advertise and one scanning machine lists
// them all; then each is reported kRounds times more (over BlueZ: a changed RSSI of its
// Device1) and the clock runs until the backend has taken every report.
// Advertising start to DeviceFound: two machines scanning; one starts advertising and
// the clock runs until the other lists it, then the other way round.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/ble/bluez_platform.h"
#include "orb/mesh/discovery/ble/ble_backend.h"
#include "orb/rt/test_support.h"
#include "process_figures.h"
#include "support/fake_bluez.h"

namespace orb::mesh::ble {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kAdvertisers = 8;
constexpr int kRounds = 1000;

// The fake radio: every machine on one in-process air, on one executor. Scanners hear
// a publisher as soon as it publishes (and publishers already there once they start);
// a read answers the published record whole.
class FakeRadio;
struct RadioAir {
  std::map<BleAddress, std::vector<std::uint8_t>> published;
  std::vector<std::weak_ptr<FakeRadio>> machines;
  BleAddress next_address = 1;
};

class RadioDevice final : public BleDevice {
 public:
  RadioDevice(std::shared_ptr<RadioAir> air, BleAddress address) : air_(std::move(air)), address_(address) {}
  asio::awaitable<IdentityRead> read_identity() override {
    const auto found = air_->published.find(address_);
    if (found == air_->published.end()) co_return resolve_read::Nothing{};
    co_return resolve_read::Bytes{found->second};
  }
  asio::awaitable<void> close() override { co_return; }

 private:
  std::shared_ptr<RadioAir> air_;
  BleAddress address_;
};

class FakeRadio final : public BlePlatform, public std::enable_shared_from_this<FakeRadio> {
 public:
  FakeRadio(std::shared_ptr<RadioAir> air, asio::any_io_executor executor)
      : air_(std::move(air)), executor_(std::move(executor)), address_(air_->next_address++) {}

  asio::awaitable<tl::expected<AdapterAbilities, DiscoveryError>> open_adapter() override {
    co_return AdapterAbilities{.peripheral = true};
  }
  asio::awaitable<tl::expected<void, DiscoveryError>> start_scan(ScanHandlers handlers) override {
    handlers_ = std::move(handlers);
    scanning_ = true;
    for (const auto& entry : air_->published) {
      if (entry.first != address_) hear(entry.first, 1);
    }
    co_return tl::expected<void, DiscoveryError>{};
  }
  asio::awaitable<tl::expected<void, std::string>> publish(std::vector<std::uint8_t> record) override {
    air_->published[address_] = std::move(record);
    for (const auto& weak : air_->machines) {
      if (auto other = weak.lock(); other && other.get() != this) other->hear(address_, 1);
    }
    co_return tl::expected<void, std::string>{};
  }
  asio::awaitable<void> stop() override {
    scanning_ = false;
    air_->published.erase(address_);
    co_return;
  }
  asio::awaitable<tl::expected<std::unique_ptr<BleDevice>, std::string>> open_device(BleAddress address) override {
    co_return std::make_unique<RadioDevice>(air_, address);
  }

  // Every publisher but this machine reported `rounds` times over.
  void repeat_advertisements(int rounds) {
    for (const auto& entry : air_->published) {
      if (entry.first != address_) hear(entry.first, rounds);
    }
  }

 private:
  void hear(BleAddress address, int times) {
    asio::post(executor_, [weak = weak_from_this(), address, times] {
      auto self = weak.lock();
      if (!self || !self->scanning_ || !self->handlers_.received) return;
      for (int i = 0; i < times; ++i) self->handlers_.received(address);
    });
  }

  std::shared_ptr<RadioAir> air_;
  asio::any_io_executor executor_;
  BleAddress address_;
  ScanHandlers handlers_;
  bool scanning_ = false;
};

// A platform that counts the reports its backend has taken.
class Counted final : public BlePlatform {
 public:
  explicit Counted(std::shared_ptr<BlePlatform> inner) : inner_(std::move(inner)) {}
  std::uint64_t reports() const { return reports_->load(std::memory_order_relaxed); }

  asio::awaitable<tl::expected<AdapterAbilities, DiscoveryError>> open_adapter() override {
    return inner_->open_adapter();
  }
  asio::awaitable<tl::expected<void, DiscoveryError>> start_scan(ScanHandlers handlers) override {
    handlers.received = [received = std::move(handlers.received), count = reports_](BleAddress address) {
      received(address);
      count->fetch_add(1, std::memory_order_relaxed);
    };
    return inner_->start_scan(std::move(handlers));
  }
  asio::awaitable<tl::expected<void, std::string>> publish(std::vector<std::uint8_t> record) override {
    return inner_->publish(std::move(record));
  }
  asio::awaitable<void> stop() override { return inner_->stop(); }
  asio::awaitable<tl::expected<std::unique_ptr<BleDevice>, std::string>> open_device(BleAddress address) override {
    return inner_->open_device(address);
  }

 private:
  std::shared_ptr<BlePlatform> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> reports_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

struct Machine {
  std::unique_ptr<test::FakeBluez> fake;  // BlueZ
  std::shared_ptr<dbus::Bus> bus;         // BlueZ
  std::shared_ptr<FakeRadio> radio;       // fake radio
  std::shared_ptr<Counted> platform;
  std::optional<BleBackend> backend;
  std::optional<rt::BroadcastReceiver<DiscoveryEvent>> events;
  int found = 0;  // DeviceFound events taken so far
};

BleIdentity identity(int n) {
  BleIdentity result;
  result.device_id.bytes[0] = 0x40;
  result.device_id.bytes[15] = static_cast<std::uint8_t>(n);
  result.display_name = "Device " + std::to_string(n);
  result.public_key = std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(n));
  return result;
}

// Machines on one air, over BlueZ or the fake radio, their backends on one io_context
// that the benchmark's thread runs.
class Rig {
 public:
  explicit Rig(bool bluez) : bluez_(bluez) {}
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  ~Rig() {
    for (auto& m : machines_) {
      if (m->backend) stop(*m);
      m->events.reset();
      m->platform.reset();
      m->radio.reset();
    }
    settle();
    for (auto& m : machines_) {
      if (m->bus) m->bus->close();
    }
    settle();
  }

  Machine* add(std::string& error) {
    auto m = std::make_unique<Machine>();
    if (bluez_) {
      auto fake = bluez_air_->machine();
      if (!fake) {
        error = fake.error();
        return nullptr;
      }
      m->fake = std::move(*fake);
      auto bus = dbus::Bus::open(context_.get_executor(), m->fake->bus_address());
      if (!bus) {
        error = bus.error().display();
        return nullptr;
      }
      m->bus = *bus;
      m->platform = std::make_shared<Counted>(std::make_shared<BluezPlatform>(m->bus, clock_));
    } else {
      m->radio = std::make_shared<FakeRadio>(radio_air_, context_.get_executor());
      radio_air_->machines.push_back(m->radio);
      m->platform = std::make_shared<Counted>(m->radio);
    }
    machines_.push_back(std::move(m));
    return machines_.back().get();
  }

  bool start(Machine& m, int n, bool advertise) {
    auto starting = [](BleStartOptions options)
        -> asio::awaitable<std::optional<tl::expected<BleBackend, DiscoveryError>>> {
      co_return co_await ble_start(std::move(options));
    };
    auto outcome = rt::testing::start(context_, starting({.identity = identity(n),
                                                           .advertise = advertise,
                                                           .peer_timeout = kBlePeerTimeout,
                                                           .executor = context_.get_executor(),
                                                           .clock = clock_,
                                                           .platform = m.platform}));
    if (!run_until([&] { return outcome->done; }) || outcome->error || !outcome->value || !**outcome->value) {
      return false;
    }
    m.events.emplace((**outcome->value)->subscribe());
    m.backend.emplace(std::move(***outcome->value));
    m.found = 0;
    return true;
  }

  void stop(Machine& m) {
    auto outcome = rt::testing::start(context_, ble_stop(std::move(*m.backend)));
    m.backend.reset();
    m.events.reset();
    run_until([&] { return outcome->done; });
  }

  // Runs until `m` has listed `count` devices since its start.
  bool wait_found(Machine& m, int count) {
    return run_until([&] {
      for (;;) {
        auto event = m.events->try_recv();
        if (event) {
          if (std::holds_alternative<discovery_event::DeviceFound>(*event)) ++m.found;
          continue;
        }
        if (event.error().kind != rt::BroadcastRecvError::Kind::Lagged) break;
      }
      return m.found >= count;
    });
  }

  // Every advertiser `scanner` holds reported `rounds` times over.
  void repeat_advertisements(Machine& scanner, int rounds) {
    if (scanner.fake) {
      scanner.fake->repeat_advertisements(rounds);
    } else {
      scanner.radio->repeat_advertisements(rounds);
    }
  }

  bool run_until(const std::function<bool()>& check) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!check()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      context_.restart();
      context_.run_one_for(20ms);
    }
    return true;
  }

  // Runs for a short while, so that what is already on its way is handled.
  void settle() {
    for (int round = 0; round < 20; ++round) {
      context_.restart();
      context_.run_for(10ms);
    }
  }

  // Declared first: whatever still waits on the context goes before it.
  asio::io_context context_;
  bool bluez_;
  std::shared_ptr<rt::Clock> clock_ = std::make_shared<rt::SteadyClock>();
  std::shared_ptr<test::FakeAir> bluez_air_ = test::FakeAir::create();
  std::shared_ptr<RadioAir> radio_air_ = std::make_shared<RadioAir>();
  std::vector<std::unique_ptr<Machine>> machines_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reports per second taken by the scanner's backend; none (and `error`) on a failure.
std::optional<double> reports_per_second(bool bluez, std::string& error) {
  Rig rig(bluez);
  Machine* scanner = rig.add(error);
  if (!scanner) return std::nullopt;
  for (int n = 1; n <= kAdvertisers; ++n) {
    Machine* advertiser = rig.add(error);
    if (!advertiser) return std::nullopt;
    if (!rig.start(*advertiser, n + 1, true)) {
      error = "an advertiser did not start";
      return std::nullopt;
    }
  }
  if (!rig.start(*scanner, 1, false) || !rig.wait_found(*scanner, kAdvertisers)) {
    error = "the scanner did not list every advertiser";
    return std::nullopt;
  }
  // The advertisers' reads of each other end before the clock starts.
  rig.settle();
  const std::uint64_t before = scanner->platform->reports();
  const std::uint64_t wanted = before + std::uint64_t{kAdvertisers} * kRounds;
  const auto start = std::chrono::steady_clock::now();
  rig.repeat_advertisements(*scanner, kRounds);
  if (!rig.run_until([&] { return scanner->platform->reports() >= wanted; })) {
    error = "the reports did not all arrive";
    return std::nullopt;
  }
  return double(kAdvertisers) * kRounds / seconds_since(start);
}

// Milliseconds from one machine's advertising start to the other's DeviceFound, each
// way once: A to B, then B to A.
std::optional<std::vector<double>> start_to_found(bool bluez, std::string& error) {
  Rig rig(bluez);
  Machine* a = rig.add(error);
  Machine* b = a ? rig.add(error) : nullptr;
  if (!b) return std::nullopt;
  if (!rig.start(*a, 1, false)) {
    error = "the first machine did not start";
    return std::nullopt;
  }
  std::vector<double> millis;
  auto timed = [&](Machine& starter, int n, Machine& listener) {
    const auto start = std::chrono::steady_clock::now();
    if (!rig.start(starter, n, true) || !starter.backend->advertising() || !rig.wait_found(listener, 1)) {
      error = "an advertiser was not listed";
      return false;
    }
    millis.push_back(seconds_since(start) * 1000.0);
    return true;
  };
  if (!timed(*b, 2, *a)) return std::nullopt;
  rig.stop(*a);
  if (!timed(*a, 1, *b)) return std::nullopt;
  return millis;
}

void BM_BleReportsPerSecond(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> bluez, radio, ratio;
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < state.range(0); ++pass) {
      std::string error;
      auto ours = reports_per_second(true, error);
      auto floor = ours ? reports_per_second(false, error) : std::nullopt;
      if (!floor) {
        state.SkipWithError(error.c_str());
        return;
      }
      bluez.push_back(*ours);
      radio.push_back(*floor);
      ratio.push_back(*ours / *floor);
    }
    state.counters["bluez_reports_per_s"] = orb::bench::median(bluez);
    state.counters["radio_reports_per_s"] = orb::bench::median(radio);
    state.counters["bluez_to_radio_ratio"] = orb::bench::median(ratio);
    state.SetIterationTime(seconds_since(start));
  }
}
BENCHMARK(BM_BleReportsPerSecond)->Arg(5)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_BleAdvertisingStartToDeviceFound(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> bluez, radio, bluez_worst;
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < state.range(0); ++pass) {
      std::string error;
      auto ours = start_to_found(true, error);
      auto floor = ours ? start_to_found(false, error) : std::nullopt;
      if (!floor) {
        state.SkipWithError(error.c_str());
        return;
      }
      bluez.insert(bluez.end(), ours->begin(), ours->end());
      radio.insert(radio.end(), floor->begin(), floor->end());
    }
    const double bluez_ms = orb::bench::median(bluez);
    const double radio_ms = orb::bench::median(radio);
    state.counters["bluez_ms"] = bluez_ms;
    state.counters["bluez_max_ms"] = *std::max_element(bluez.begin(), bluez.end());
    state.counters["radio_ms"] = radio_ms;
    state.counters["radio_max_ms"] = *std::max_element(radio.begin(), radio.end());
    state.counters["bluez_to_radio_ratio"] = bluez_ms / std::max(radio_ms, 1e-3);
    state.SetIterationTime(seconds_since(start));
  }
}
BENCHMARK(BM_BleAdvertisingStartToDeviceFound)->Arg(5)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace orb::mesh::ble
