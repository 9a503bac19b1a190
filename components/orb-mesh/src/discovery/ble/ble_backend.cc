#include "orb/mesh/discovery/ble/ble_backend.h"

#include <boost/asio/strand.hpp>
#include <charconv>
#include <fmt/format.h>
#include <mutex>

#include "discovery/ble/advertiser_table.h"
#include "discovery/ble/bluez_platform.h"
#include "orb/log/log.h"
#include "orb/mesh/discovery/ble/identity_payload.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/proto/base64.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/rt/periodic_timer.h"

namespace orb::mesh::ble {

namespace asio = boost::asio;

// What the platform's handlers, the resolve tasks and the sweep share. The handlers
// hold it weakly (the platform they live in is held from here); tasks hold it.
struct BleShared {
  BleShared(BleStartOptions& options, rt::BroadcastSender<DiscoveryEvent> sender)
      : executor(options.executor),
        clock(options.clock),
        platform(options.platform),
        events(std::move(sender)),
        table(options.peer_timeout) {}

  asio::any_io_executor executor;
  std::shared_ptr<rt::Clock> clock;
  std::shared_ptr<BlePlatform> platform;
  rt::BroadcastSender<DiscoveryEvent> events;
  rt::WatchSender<bool> scanning{true};
  AdvertiserTable table;
  // Set when the backend stops: a read still running is given up and its link closed.
  rt::WatchSender<bool> stopping{false};
  // The resolve tasks still running, published on each change; the stop waits for none.
  std::mutex resolving_mutex;
  std::size_t resolving_count = 0;
  rt::WatchSender<std::size_t> resolving{0};

  void resolve_began() {
    std::lock_guard lock(resolving_mutex);
    resolving.send(++resolving_count);
  }
  void resolve_ended() {
    std::lock_guard lock(resolving_mutex);
    resolving.send(--resolving_count);
  }
};

namespace {

ResolveRead as_resolve_read(IdentityRead read) {
  return std::visit([](auto outcome) -> ResolveRead { return outcome; }, std::move(read));
}

// Completes once `shared` is stopping.
asio::awaitable<void> until_stopping(std::shared_ptr<BleShared> shared) {
  auto stopping = shared->stopping.subscribe();
  while (!stopping.value()) {
    auto next = stopping.changed();
    if (!co_await std::move(next)) co_return;
  }
}

// One running resolve task in its backend's count, from its spawn until its frame goes,
// also when the task never got to run.
class ResolveRunning {
 public:
  explicit ResolveRunning(std::shared_ptr<BleShared> shared) : shared_(std::move(shared)) {
    shared_->resolve_began();
  }
  ResolveRunning(ResolveRunning&& other) noexcept : shared_(std::move(other.shared_)) {}
  ResolveRunning& operator=(ResolveRunning&&) = delete;
  ~ResolveRunning() {
    if (shared_) shared_->resolve_ended();
  }

 private:
  std::shared_ptr<BleShared> shared_;
};

asio::awaitable<void> ble_scan_resolve(std::shared_ptr<BleShared> shared, BleAddress address,
                                       ResolveRunning /*running*/) {
  if (shared->stopping.value()) co_return;
  // Each wait is named first: g++ 12 mishandles temporaries inside a co_await expression.
  auto opening = shared->platform->open_device(address);
  auto device = co_await std::move(opening);
  if (!device) {
    (void)shared->table.resolve_finished(address, resolve_read::OpenFailed{device.error()}, shared->clock->now());
    co_return;
  }
  // The limit covers the read, not the opening.
  const auto deadline = rt::deadline_after(*shared->clock, kResolveTimeLimit);
  auto reading = (*device)->read_identity();
  auto limited = rt::run_until(*shared->clock, deadline, std::move(reading));
  auto stopped = until_stopping(shared);
  auto raced = co_await rt::select_biased(std::move(limited), std::move(stopped));
  auto closing = (*device)->close();
  co_await std::move(closing);
  // Given up for the stop: nobody reads this backend's books or events any more.
  if (raced.index() == 1) co_return;
  auto read = std::move(std::get<0>(raced));
  ResolveRead outcome = read ? as_resolve_read(std::move(*read)) : ResolveRead(resolve_read::TimedOut{});
  auto found = shared->table.resolve_finished(address, std::move(outcome), shared->clock->now());
  if (found) shared->events.send(std::move(*found));
}

void ble_on_advertisement(const std::shared_ptr<BleShared>& shared, BleAddress address) {
  auto heard = shared->table.advertisement(address, shared->clock->now());
  if (heard.seen) shared->events.send(*heard.seen);
  // Not awaited here: a stop gives it up and waits for it.
  if (heard.start_resolve) {
    ResolveRunning running(shared);
    (void)rt::spawn(shared->executor, ble_scan_resolve(shared, address, std::move(running)));
  }
}

asio::awaitable<void> ble_expiry_sweep(std::shared_ptr<BleShared> shared) {
  rt::PeriodicTimer timer(shared->clock, kSweepPeriod);
  for (;;) {
    co_await timer.tick();
    for (auto& lost : shared->table.sweep(shared->clock->now())) shared->events.send(std::move(lost));
  }
}

}  // namespace

BleBackend::BleBackend(BleBackend&& other) noexcept
    : events_(std::move(other.events_)),
      shared_(std::move(other.shared_)),
      scanning_(std::move(other.scanning_)),
      sweep_(std::exchange(other.sweep_, std::nullopt)),
      advertising_(other.advertising_) {}

BleBackend& BleBackend::operator=(BleBackend&& other) noexcept {
  if (this != &other) {
    if (sweep_) sweep_->abort();
    events_ = std::move(other.events_);
    shared_ = std::move(other.shared_);
    scanning_ = std::move(other.scanning_);
    sweep_ = std::exchange(other.sweep_, std::nullopt);
    advertising_ = other.advertising_;
  }
  return *this;
}

BleBackend::~BleBackend() {
  if (sweep_) sweep_->abort();
}

asio::awaitable<tl::expected<BleBackend, DiscoveryError>> ble_start(BleStartOptions options) {
  // Each wait is named first: g++ 12 mishandles temporaries inside a co_await expression.
  auto opening = options.platform->open_adapter();
  auto abilities = co_await std::move(opening);
  if (!abilities) co_return tl::unexpected(abilities.error());

  rt::BroadcastSender<DiscoveryEvent> events(kDiscoveryEventCapacity);
  auto shared = std::make_shared<BleShared>(options, events);
  BleBackend backend(events, shared, shared->scanning.subscribe());
  std::weak_ptr<BleShared> weak = shared;
  ScanHandlers handlers;
  handlers.received = [weak](BleAddress address) {
    if (auto alive = weak.lock()) ble_on_advertisement(alive, address);
  };
  handlers.stopped = [weak] {
    if (auto alive = weak.lock()) alive->scanning.send(false);
  };
  auto starting = options.platform->start_scan(std::move(handlers));
  auto scanning = co_await std::move(starting);
  if (!scanning) co_return tl::unexpected(scanning.error());

  const auto& identity = options.identity;
  if (options.advertise && abilities->peripheral) {
    std::vector<std::uint8_t> record = identity_payload_write(
        identity.device_id, identity.display_name, proto::base64_standard(identity.public_key), identity.quic);
    auto publishing = options.platform->publish(std::move(record));
    auto published = co_await std::move(publishing);
    if (published) {
      log::debug(kBleLogTarget, "Linux BLE advertising started");
      backend.advertising_ = true;
    } else {
      log::warn(kBleLogTarget, "Linux BLE peripheral role failed (scanning still active)",
                {{"error", published.error()}});
    }
  } else if (options.advertise) {
    log::info(kBleLogTarget, "Linux BLE: adapter does not support the peripheral role; scan-only");
  }

  auto sweep = ble_expiry_sweep(shared);
  backend.sweep_.emplace(rt::spawn(options.executor, std::move(sweep)));
  log::info(kBleLogTarget, "Linux BLE discovery started",
            {{"device_id", proto::uuid_to_string(identity.device_id)}, {"advertising", backend.advertising_}});
  co_return std::move(backend);
}

asio::awaitable<void> ble_stop(BleBackend backend) {
  if (backend.sweep_) backend.sweep_->abort();
  // Reads still running are given up, and their links closed, before the stop ends: a
  // read that ran on would close its link to a device under the next start's read of it,
  // which then waits out its limit and pauses that device for minutes.
  auto& shared = *backend.shared_;
  auto resolving = shared.resolving.subscribe();
  shared.stopping.send(true);
  while (resolving.value() != 0) {
    auto next = resolving.changed();
    if (!co_await std::move(next)) break;
  }
  auto stopping = backend.shared_->platform->stop();
  co_await std::move(stopping);
}

asio::awaitable<void> ble_wait_stopped(const BleBackend& backend) {
  auto scanning = backend.scanning_;
  while (scanning.value()) {
    auto next = scanning.changed();
    if (!co_await std::move(next)) co_return;
  }
}

rt::Clock::duration ble_peer_timeout_from(std::optional<std::string_view> millis_text) {
  std::uint64_t millis = 0;
  if (millis_text) {
    const auto parsed = std::from_chars(millis_text->data(), millis_text->data() + millis_text->size(), millis);
    if (parsed.ec != std::errc() || parsed.ptr != millis_text->data() + millis_text->size()) millis = 0;
  }
  if (millis == 0) return kBlePeerTimeout;
  return std::chrono::milliseconds(millis);
}

namespace {

tl::expected<std::shared_ptr<BlePlatform>, DiscoveryError> platform_on(dbus::Result<std::shared_ptr<dbus::Bus>> bus,
                                                                     std::shared_ptr<rt::Clock> clock) {
  if (!bus) return tl::unexpected(DiscoveryError::bluetooth("no Bluetooth adapter: " + bus.error().display()));
  return std::make_shared<BluezPlatform>(std::move(*bus), std::move(clock));
}

}  // namespace

tl::expected<std::shared_ptr<BlePlatform>, DiscoveryError> ble_bus_platform(const asio::any_io_executor& executor,
                                                                          std::shared_ptr<rt::Clock> clock,
                                                                          const std::string& address) {
  return platform_on(dbus::Bus::open(asio::make_strand(executor), address), std::move(clock));
}

tl::expected<std::shared_ptr<BlePlatform>, DiscoveryError> ble_system_platform(
    const asio::any_io_executor& executor, std::shared_ptr<rt::Clock> clock) {
  return platform_on(dbus::Bus::open_system(asio::make_strand(executor)), std::move(clock));
}

}  // namespace orb::mesh::ble
