// Backends on machines of the fake air, over BlueZ on each machine's own bus, with the
// backend's limits and periods on a manual clock.
#include "orb/mesh/discovery/ble/ble_backend.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <vector>

#include "discovery/ble/bluez_platform.h"
#include "orb/log/capture_sink.h"
#include "orb/rt/test_support.h"
#include "support/fake_bluez.h"
#include "support/context_runner.h"

namespace orb::mesh::ble {
namespace {

namespace asio = boost::asio;
using test::FakeBluez;
using test::FakeBluezOptions;
// Ten of the 3 s steps by which the tests advance the clock.
constexpr auto kPeerTimeout = std::chrono::seconds(30);

// For n = 1 the id prints as 40000000-0000-0000-0000-000000000001, the text the start line is
// checked for. The name and key follow from n as well, so a reader's find can be compared with its
// source.
BleIdentity identity(std::uint8_t n, bool quic) {
  BleIdentity result;
  result.device_id.bytes[0] = 0x40;
  result.device_id.bytes[15] = n;
  result.display_name = "Device " + std::to_string(n);
  result.public_key = std::vector<std::uint8_t>(32, n);
  result.quic = quic;
  return result;
}

// One computer with its fake, its connection and its platform. The backend and its receiver are
// optional because they come and go with start and stop, while the other members stay and serve
// the next start.
struct Machine {
  std::unique_ptr<FakeBluez> fake;
  std::shared_ptr<dbus::Bus> bus;
  std::shared_ptr<BlePlatform> platform;
  std::optional<BleBackend> backend;
  std::optional<rt::BroadcastReceiver<DiscoveryEvent>> events;
};

class BleBackendTest : public ::testing::Test {
 protected:
  Machine& machine(FakeBluezOptions options = {}) {
    auto fake = air_->machine(std::move(options));
    EXPECT_TRUE(fake) << fake.error();
    auto result = std::make_unique<Machine>();
    result->fake = std::move(*fake);
    auto bus = dbus::Bus::open(context_.get_executor(), result->fake->bus_address());
    EXPECT_TRUE(bus);
    result->bus = *bus;
    result->platform = std::make_shared<BluezPlatform>(result->bus, clock_);
    // Held by pointer, so that a reference to one machine survives the vector growing when the
    // next is made.
    machines_.push_back(std::move(result));
    return *machines_.back();
  }

  // Released from the top down: receiver, backend, platform. The first settle lets the work that
  // this sets off reach the bus, and aborting the sleepers ends coroutines that wait on a clock
  // nobody will advance again. The buses close last, since registrations are withdrawn over them.
  void TearDown() override {
    for (auto& m : machines_) {
      m->events.reset();
      m->backend.reset();
      m->platform.reset();
    }
    settle();
    clock_->abort_sleepers();
    settle();
    for (auto& m : machines_) m->bus->close();
    settle();
  }

  tl::expected<void, DiscoveryError> start(Machine& m, std::uint8_t n, bool advertise, bool quic = false) {
    // Wrapped: a finished coroutine's value must be default-constructible here.
    auto starting = [](BleStartOptions options) -> asio::awaitable<std::optional<tl::expected<BleBackend, DiscoveryError>>> {
      co_return co_await ble_start(std::move(options));
    };
    auto outcome = run(starting({.identity = identity(n, quic),
                                 .advertise = advertise,
                                 .peer_timeout = kPeerTimeout,
                                 .executor = context_.get_executor(),
                                 .clock = clock_,
                                 .platform = m.platform}));
    // The outer optional is there for the coroutine's sake; the inner result says whether the
    // start worked.
    auto& started = *outcome;
    if (!started) return tl::unexpected(started.error());
    // Subscribed before the test runs the context again, so that the finds of the scan just
    // started reach the receiver.
    m.events.emplace(started->subscribe());
    m.backend.emplace(std::move(*started));
    return {};
  }

  // A advertises and B scans, and B's read of A's record never answers: B, once that
  // read has been asked; none when it never was.
  Machine* hung_reader() {
    // A's record has to be on the air for B to find something to read, while B doesn't advertise,
    // so A has no device of its own to read and B's calls are the ones that count.
    Machine& a = machine();
    Machine& b = machine({.hang_read = true});
    if (!start(a, 1, true) || !start(b, 2, false)) return nullptr;
    // Returning earlier would let a test advance the clock or stop the backend before the read was
    // under way, and its limit or its link would not be put to the test.
    const bool asked = run_until([&] {
      const auto calls = b.fake->record().calls;
      return std::count(calls.begin(), calls.end(), "ReadValue") == 1;
    });
    // The pointer stays valid for the test, as the fixture owns the machine.
    return asked ? &b : nullptr;
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    return runner_.run(std::move(body));
  }
  bool run_until(const std::function<bool()>& check) { return runner_.run_until(check); }
  void settle() { runner_.settle(); }

  // The next event of `m` other than DeviceSeen, once `check` holds for it.
  std::optional<DiscoveryEvent> next_event(Machine& m, const std::function<void()>& between = {}) {
    // DeviceSeen events are thrown away on the way, as they come with each report of a held
    // advertiser. One event is taken per call and later ones stay queued. `between` runs whenever
    // the queue has been emptied without a hit, which lets a caller move the clock until something
    // happens; none is returned if nothing turned up.
    std::optional<DiscoveryEvent> event;
    run_until([&] {
      while (auto received = m.events->try_recv()) {
        if (!std::holds_alternative<discovery_event::DeviceSeen>(*received)) {
          event = std::move(*received);
          return true;
        }
      }
      if (between) between();
      return false;
    });
    return event;
  }

  // Declared first and so destroyed last: the buses and platforms in machines_ work on this
  // context.
  asio::io_context context_;
  test::ContextRunner runner_{context_};
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<test::FakeAir> air_ = test::FakeAir::create();
  std::vector<std::unique_ptr<Machine>> machines_;
  log::ScopedCapture capture_;
};

TEST_F(BleBackendTest, StartAnswersEachStepsFailureText) {
  const struct {
    const char* name;
    FakeBluezOptions options;
    std::string expected;
  } cases[] = {
      {"no adapter", {.adapter = false}, "bluetooth error: no Bluetooth adapter: org.bluez lists no adapter"},
      {"no LE", {.low_energy = false}, "bluetooth error: adapter has no LE support"},
  };
  for (const auto& c : cases) {
    // A failed start leaves no backend behind, and each row has a machine of its own.
    auto started = start(machine(c.options), 1, true);
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().display(), c.expected) << c.name;
  }
}

TEST_F(BleBackendTest, AdvertisingFollowsTheWishTheRoleAndTheRegistrations) {
  // Failing to advertise doesn't fail the start. Without the peripheral role, or with the
  // registration refused, the backend comes up scanning and advertising() answers false.
  const struct {
    const char* name;
    FakeBluezOptions options;
    bool advertise;
    bool advertising;
    const char* line;  // the one line besides the start's, or none
    log::Level level;
  } cases[] = {
      {"advertised", {}, true, true, "Linux BLE advertising started", log::Level::Debug},
      {"not wished", {}, false, false, nullptr, log::Level::Info},
      {"no peripheral role", {.roles = {"central"}, .supported_instances = 0}, true, false,
       "Linux BLE: adapter does not support the peripheral role; scan-only", log::Level::Info},
      {"registration refused", {.refuse_advertisement = true}, true, false,
       "Linux BLE peripheral role failed (scanning still active)", log::Level::Warn},
  };
  for (const auto& c : cases) {
    capture_.clear();
    Machine& m = machine(c.options);
    ASSERT_TRUE(start(m, 1, c.advertise)) << c.name;
    EXPECT_EQ(m.backend->advertising(), c.advertising) << c.name;
    // The lines are collected in order and compared whole, so the advertising line must come
    // before the start's line and a further one from this target would fail the row. Other targets
    // are left out.
    std::vector<std::string> lines;
    for (const auto& event : capture_.events()) {
      if (event.target == "orb_mesh::discovery::ble::backend_linux") lines.push_back(event.message);
    }
    std::vector<std::string> expected;
    if (c.line) expected.push_back(c.line);
    expected.push_back("Linux BLE discovery started");
    EXPECT_EQ(lines, expected) << c.name;
    if (c.line) {
      EXPECT_EQ(capture_.find(c.line).at(0).level, c.level) << c.name;
    }
    const auto started = capture_.find("Linux BLE discovery started").at(0);
    EXPECT_EQ(started.field("advertising"), c.advertising ? "true" : "false") << c.name;
    EXPECT_EQ(started.field("device_id"), "40000000-0000-0000-0000-000000000001") << c.name;
    const auto record = m.fake->record();
    // In the refused row BlueZ had already taken the application before it refused the
    // advertisement, so finding none here shows it was withdrawn again.
    EXPECT_EQ(record.application.has_value(), c.advertising) << c.name;
  }
}

TEST_F(BleBackendTest, TwoMachinesListEachOtherAndLoseASilentOne) {
  Machine& a = machine({.hold = std::chrono::milliseconds(300)});
  Machine& b = machine({.hold = std::chrono::milliseconds(300)});
  ASSERT_TRUE(start(a, 1, true, true));
  ASSERT_TRUE(start(b, 2, true, false));
  // Each reader is paired with the other machine's number and quic flag: A was started with quic
  // and B without, so A must read 2 and false, B 1 and true.
  for (auto [reader, n, quic] : {std::tuple{&a, 2, false}, std::tuple{&b, 1, true}}) {
    auto event = next_event(*reader);
    ASSERT_TRUE(event && std::holds_alternative<discovery_event::DeviceFound>(*event)) << n;
    const auto& device = std::get<discovery_event::DeviceFound>(*event).device;
    EXPECT_EQ(device.id, identity(static_cast<std::uint8_t>(n), quic).device_id);
    EXPECT_EQ(device.display_name, "Device " + std::to_string(n));
    EXPECT_EQ(device.public_key, std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(n)));
    EXPECT_EQ(device.quic, quic);
    // A find over Bluetooth carries an identity but no network address.
    EXPECT_TRUE(device.addresses.empty());
    EXPECT_EQ(device.source, DeviceSource::Local);
  }

  // A falls silent; once B's stack has dropped it, nothing reports it any more and
  // it is lost past the peer timeout, once.
  run(ble_stop(std::move(*a.backend)));
  a.backend.reset();
  // While B's stack still holds the device, each period reports it afresh, and advancing the clock
  // would keep it alive instead of letting it time out.
  ASSERT_TRUE(run_until([&] { return b.fake->devices().empty(); }));
  // Each look at an empty queue moves the clock 3 s on, so the 30 s timeout passes after about ten
  // looks without a real wait.
  auto lost = next_event(b, [&] { clock_->advance(std::chrono::seconds(3)); });
  ASSERT_TRUE(lost && std::holds_alternative<discovery_event::DeviceLost>(*lost));
  EXPECT_EQ(std::get<discovery_event::DeviceLost>(*lost).device_id, identity(1, true).device_id);
  // Another 45 s, longer than a whole peer timeout, in which a repeated loss would show.
  for (int i = 0; i < 15; ++i) clock_->advance(std::chrono::seconds(3));
  settle();
  while (auto more = b.events->try_recv()) {
    EXPECT_FALSE(std::holds_alternative<discovery_event::DeviceLost>(*more));
  }

  // Back on the air: listed again.
  ASSERT_TRUE(start(a, 1, true, true));
  // The loss made B forget the device, so the same id is a find again and not merely seen.
  auto found = next_event(b);
  ASSERT_TRUE(found && std::holds_alternative<discovery_event::DeviceFound>(*found));
}

TEST_F(BleBackendTest, HeardAdvertiserStaysListedPastSeveralPeerTimeouts) {
  Machine& a = machine();
  Machine& b = machine();
  ASSERT_TRUE(start(a, 1, true));
  ASSERT_TRUE(start(b, 2, false));
  auto found = next_event(b);
  ASSERT_TRUE(found && std::holds_alternative<discovery_event::DeviceFound>(*found));
  // Three peer timeouts in sweep periods; each period re-reports the held advertiser.
  for (int i = 0; i < 30; ++i) {
    // 30 steps of 3 s are 90 s. Settling after each one lets the sweep and the repeated report run
    // and go back to sleep; a single jump of 90 s would look like silence.
    clock_->advance(std::chrono::seconds(3));
    settle();
  }
  while (auto more = b.events->try_recv()) {
    EXPECT_FALSE(std::holds_alternative<discovery_event::DeviceLost>(*more));
  }
}

TEST_F(BleBackendTest, ReadPastTheLimitIsGivenUpAndDisconnected) {
  Machine* reader = hung_reader();
  ASSERT_NE(reader, nullptr);
  Machine& b = *reader;
  // The limit is measured on the manual clock, so exactly its 15 s are passed here, the 15000 ms
  // the log line names.
  clock_->advance(std::chrono::seconds(15));
  ASSERT_TRUE(run_until([&] { return !capture_.find("Linux BLE resolve timed out").empty(); }));
  EXPECT_EQ(capture_.find("Linux BLE resolve timed out").at(0).field("timeout_ms"), "15000");
  // Waited for on its own, because the log line can appear before the fake has received the
  // disconnect.
  EXPECT_TRUE(run_until([&] { return b.fake->record().disconnects == 1; }));
}

// A read left running would close its link later, under the next start's read of the
// same device, which then waits out its limit.
TEST_F(BleBackendTest, StopGivesUpARunningReadAndClosesItsLinkBeforeItEnds) {
  Machine* reader = hung_reader();
  ASSERT_NE(reader, nullptr);
  Machine& b = *reader;
  // Started in the background and not run to its end, so that a stop that hangs on the unanswered
  // read fails the wait below.
  auto stopping = rt::testing::start(context_, ble_stop(std::move(*b.backend)));
  b.backend.reset();
  ASSERT_TRUE(run_until([&] { return stopping->done; }));
  // Checked without waiting: the link has to be closed by the time the stop is done.
  EXPECT_EQ(b.fake->record().disconnects, 1);
  // The clock was not advanced, so the read ended because of the stop and not because its limit
  // ran out.
  EXPECT_TRUE(capture_.find("Linux BLE resolve timed out").empty());
}

TEST_F(BleBackendTest, WaitStoppedEndsOnlyWhenTheScanStopsByItself) {
  Machine& m = machine();
  ASSERT_TRUE(start(m, 1, false));
  auto waiting = rt::testing::start(context_, ble_wait_stopped(*m.backend));
  settle();
  // A running scan must keep the wait open; without this check a wait that returned at once would
  // pass the rest.
  EXPECT_FALSE(waiting->done);
  m.fake->power_off();
  EXPECT_TRUE(run_until([&] { return waiting->done; }));
  // Already stopped: at once.
  auto again = rt::testing::start(context_, ble_wait_stopped(*m.backend));
  // Just settled, with no condition polled for: after the scan has ended, a new wait needs no
  // further event.
  rt::testing::settle(context_);
  EXPECT_TRUE(again->done);
}

TEST_F(BleBackendTest, StopThenStartRegistersAgain) {
  Machine& m = machine();
  ASSERT_TRUE(start(m, 1, true));
  run(ble_stop(std::move(*m.backend)));
  m.backend.reset();
  // The first start's application has to be gone, or the check after the second start could be met
  // by what was left over.
  EXPECT_FALSE(m.fake->record().application);
  // The platform and bus are the ones already used, so a stop must leave both fit for another
  // start.
  ASSERT_TRUE(start(m, 1, true));
  EXPECT_TRUE(m.backend->advertising());
  EXPECT_TRUE(m.fake->record().advertisement);
}

}  // namespace
}  // namespace orb::mesh::ble
