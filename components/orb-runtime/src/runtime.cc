// The runtime object's construction and its small shared operations.
#include "orb/runtime/runtime.h"

#include <chrono>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>

#include "orb/log/log.h"
#include "orb/proto/paths.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/rt/detail/exception_text.h"
#include "orb/rt/task_handle.h"

namespace orb::runtime {
namespace {

// Builds the shared Runtime object from its parts and offers the small operations that other code
// performs on it. Work started through runtime_spawn is wrapped in run_until_cancelled with the
// runtime's shutdown token, so the one cancel in runtime_shutdown ends those runs. The setters put
// hooks into slots of the runtime, which lets them be installed after construction. A visibility
// change is published first as a value and then as a step of a shared change counter.
constexpr std::string_view kLogTarget = "orb_runtime";

}  // namespace

std::int64_t system_wall_clock_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Members are initialised in the order the class declares them, not the order written here.
// display_name reads identity, and wifi_ssid reads executor, clock and blocking_pool, so those
// must stay declared earlier. The mode "everyone" and the status "connecting" are starting values
// that runtime_start replaces later.
Runtime::Runtime(RuntimeParts parts)
    : executor(std::move(parts.executor)),
      clock(std::move(parts.clock)),
      blocking_pool(std::move(parts.blocking_pool)),
      wall_clock(parts.wall_clock ? std::move(parts.wall_clock) : WallClock(system_wall_clock_seconds)),
      lanes(std::move(parts.lanes)),
      identity(std::move(parts.identity)),
      discovery(std::move(parts.discovery)),
      available(std::make_shared<std::atomic<bool>>(true)),
      account(std::move(parts.account)),
      session(std::move(parts.session)),
      visibility_mode(std::string("everyone")),
      visibility_burst(std::nullopt),
      server_base_url(std::move(parts.server_base_url)),
      extra_roots_pem(std::move(parts.extra_roots_pem)),
      identity_store_(std::move(parts.identity_store)),
      secrets_dir(std::move(parts.secrets_dir)),
      save_dir(std::move(parts.save_dir)),
      display_name(identity.display_name),
      signaling_status(std::string("connecting")),
      watchdog(std::move(parts.watchdog)),
      ble_discovery_enabled(parts.ble_discovery),
      app_name(proto::kServiceAppName),
      transfer_port(parts.transfer_port),
      quic_on_transfer_port(parts.quic_on_transfer_port),
      wifi_ssid(executor, clock, blocking_pool, std::move(parts.wifi_ssid_probe)),
      ble_platform(std::move(parts.ble_platform)),
      ble_peer_timeout(parts.ble_peer_timeout) {}

// Ends normally when the token is cancelled, when the body finishes, and also when the body
// throws, in which case the error is only logged. An exception reaches the caller only if this
// coroutine was itself cancelled from outside.
boost::asio::awaitable<void> run_until_cancelled(rt::CancelToken token,
                                                 boost::asio::awaitable<void> body) {
  // With a token that is already cancelled the body is never awaited, so work spawned after
  // shutdown does not start.
  if (token.is_cancelled()) co_return;
  // The first of the two to end ends the run, a body that throws included: a failed
  // body must not look alive until shutdown.
  std::exception_ptr failure;
  try {
    co_await rt::select_biased(token.cancelled(), std::move(body));
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch block, and the cancellation
    // state below has to be awaited.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A run aborted from outside unwinds through here; that is its end, not a fault.
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
    std::rethrow_exception(failure);
  }
  log::error(kLogTarget, "runtime task failed", {{"error", rt::detail::exception_text(failure)}});
}

// Takes the next lane when there are lanes and the runtime's own executor otherwise.
boost::asio::any_io_executor runtime_connection_executor(const Runtime& runtime) {
  if (runtime_connections_on_lanes(runtime)) return runtime.lanes->next();
  return runtime.executor;
}

// A null lanes pointer and an empty set of lanes both count as no lanes; this check is what makes
// the call to next() above valid.
bool runtime_connections_on_lanes(const Runtime& runtime) {
  return runtime.lanes && runtime.lanes->size() > 0;
}

// The run gets its own copy of the shutdown token but no reference to the runtime, so a body that
// uses the runtime must own one, as session_rejected_cleanup does through its shared_ptr
// parameter.
void runtime_spawn(Runtime& runtime, boost::asio::awaitable<void> body) {
  rt::spawn(runtime.executor, run_until_cancelled(runtime.shutdown, std::move(body)));
}

// Gives the signal and returns; it does not itself wait for the running tasks to end.
void runtime_shutdown(Runtime& runtime) {
  runtime.shutdown.cancel();
}

// A runtime without discovery has nothing to stop, which counts as success.
tl::expected<void, std::string> runtime_stop_discovery(Runtime& runtime) {
  if (!runtime.discovery) return {};
  auto stopped = discovery_service_stop(*runtime.discovery);
  if (!stopped) return tl::make_unexpected(stopped.error().display());
  return {};
}

// Sends the last value plus one, so 4 becomes 5: a listener learns that something changed, not
// what.
void state_change_bump(Runtime& runtime) {
  const auto current = runtime.state_change_counter.value();
  runtime.state_change_counter.send(current + 1);
}

void visibility_watch_set(Runtime& runtime, bool everyone) {
  // Sent before the bump, so a listener woken by the counter already finds the new visibility.
  runtime.visible_to_everyone.send(everyone);
  state_change_bump(runtime);
}

void runtime_set_failure_reporter(Runtime& runtime, std::shared_ptr<FailureReporter> reporter) {
  runtime.failure_reporter.set(std::move(reporter));
}

void runtime_set_report_id_sink(Runtime& runtime, std::shared_ptr<ReportIdSink> sink) {
  runtime.report_id_sink.set(std::move(sink));
}

void runtime_set_visibility_revert_action(Runtime& runtime, VisibilityRevertAction action) {
  runtime.visibility_revert_action.set(std::move(action));
}

void runtime_install_exchange(Runtime& runtime,
                              std::shared_ptr<mesh::CandidateExchange> exchange) {
  runtime.exchange_slot.set(std::move(exchange));
}

void runtime_set_pin_pairing_task(Runtime& runtime, PinPairingTask task) {
  runtime.pin_pairing_task.set(std::move(task));
}

std::vector<std::uint8_t> device_id_bytes(const Runtime& runtime) {
  return std::vector<std::uint8_t>(runtime.identity.id.bytes.begin(),
                                   runtime.identity.id.bytes.end());
}

std::optional<std::string> app_name_unless_share(const Runtime& runtime) {
  if (runtime.app_name == "share") return std::nullopt;
  return runtime.app_name;
}

bool runtime_app_in_foreground(const Runtime& runtime) {
  return runtime.app_in_foreground.load();
}

}  // namespace orb::runtime
