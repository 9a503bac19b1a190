/*
 * Runs the service from lock to lock: the data directory's lock comes first and is released last,
 * and what lies between is built in order of need. The share module binds the transfer port, the
 * runtime starts with that port, the runtime's hooks are set, the module starts, and only then
 * does the IPC socket listen. The coroutine then waits for a signal or a client's request and
 * takes things down. A failed step returns its error text, and the locals built so far are
 * destroyed in reverse order.
 */
#include "orb/daemon/daemon_run.h"

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "daemon_environment.h"
#include "orb/daemon/ipc_server.h"
#include "orb/daemon/shutdown_signal.h"
#include "orb/daemon/takeover.h"
#include "orb/log/log.h"
#include "orb/pairing/pairing_timings.h"
#include "orb/pairing/pin_rooms.h"
#include "orb/proto/paths.h"
#include "orb/runtime/device_identity_loading.h"
#include "orb/runtime/runtime.h"
#include "orb/runtime/runtime_settings.h"
#include "orb/runtime/runtime_start.h"
#include "orb/runtime/visibility.h"
#include "orb/share/module/share_module.h"
#include "orb/share/receive/transfer_port_pair.h"
#include "orb/telemetry/report/failure_report.h"

namespace orb::daemon {
namespace {

namespace asio = boost::asio;

// The runtime's reporter hook on the report layer's reporter, salted with the device id.
class DaemonFailureReporter final : public runtime::FailureReporter {
 public:
  explicit DaemonFailureReporter(std::shared_ptr<const telemetry::FailureReporter> reporter)
      : reporter_(std::move(reporter)) {}
  std::optional<std::string> report(const proto::FailureRecord& record,
                                    const proto::Diagnosis& diagnosis) override {
    return reporter_->report(record, diagnosis);
  }

 private:
  std::shared_ptr<const telemetry::FailureReporter> reporter_;
};

std::shared_ptr<runtime::FailureReporter> daemon_failure_reporter(const runtime::Runtime& runtime) {
  const auto salt = runtime::device_id_bytes(runtime);
  // The device id is passed as raw bytes with an explicit length, so a zero byte in it does not
  // cut the salt short.
  return std::make_shared<DaemonFailureReporter>(telemetry::failure_reporter_new(
      "daemon", "0.1.5", std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size())));
}
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kTarget = "orb_daemon";

// InterruptUnwatchable stands for a signal that could not be registered; the run then fails
// instead of waiting with no working Ctrl+C.
enum class WaitOutcome { Interrupt, InterruptUnwatchable, ClientRequest };

// SIGINT and SIGTERM are taken over before the IPC socket listens: a client (or a test)
// that sees the service answer and then interrupts it must reach this handler, never the
// default action that ends the process without removing its socket.
struct Interrupts {
  explicit Interrupts(asio::any_io_executor executor)
      : strand(asio::make_strand(executor)), signals(strand) {
    signals.add(SIGINT, error);
    // Skipped after a failed SIGINT, because a successful second add would clear the error that
    // wait_on_strand checks.
    if (!error) signals.add(SIGTERM, error);
  }
  // Must stay declared before the signal set, which is constructed on it: members are initialised
  // in order of declaration.
  asio::strand<asio::any_io_executor> strand;
  asio::signal_set signals;
  boost::system::error_code error;
};

asio::awaitable<WaitOutcome> wait_on_strand(Interrupts& interrupts) {
  if (interrupts.error) co_return WaitOutcome::InterruptUnwatchable;
  boost::system::error_code error;
  // The first side to complete wins and the other is cancelled; index 0 is the signal, index 1 the
  // client's request. redirect_error makes a signal wait that ends with an error complete normally
  // instead of throwing.
  auto which =
      co_await (interrupts.signals.async_wait(asio::redirect_error(asio::use_awaitable, error)) ||
                shutdown_notified());
  co_return which.index() == 0 ? WaitOutcome::Interrupt : WaitOutcome::ClientRequest;
}

// The run's own executor is the whole thread pool. The two waits of the select and its
// completion share state, so they run on a strand of their own and never at once.
asio::awaitable<WaitOutcome> wait_for_shutdown(Interrupts& interrupts) {
  co_return co_await asio::co_spawn(interrupts.strand, wait_on_strand(interrupts),
                                    asio::use_awaitable);
}

void remove_socket(const std::filesystem::path& socket_path) {
  std::error_code error;
  // A file that is already gone returns false with no error set, so that case passes without a log
  // line.
  if (std::filesystem::remove(socket_path, error)) {
    log::info(kTarget, "removed IPC socket", {{"path", socket_path.string()}});
  } else if (error) {
    log::warn(kTarget, "could not remove IPC socket",
              {{"path", socket_path.string()}, {"error", error.message()}});
  }
}

}  // namespace

asio::awaitable<tl::expected<void, std::string>> daemon_run(
    bool replace, std::shared_ptr<rt::WorkerLanes> lanes) {
  const auto executor = co_await asio::this_coro::executor;
  const DaemonEnvironment environment = daemon_environment_of_process();
  const auto data_dir = proto::paths_data_dir(environment.paths);
  const auto socket_path = proto::paths_pipe_name_for(data_dir, environment.paths);

  // Nothing below may touch the data directory before this succeeds. A busy lock without replace
  // ends the process inside the call, so the error returned here is some other failure. Being
  // declared ahead of the identity, the share module and the runtime, the lock also outlives them
  // on every early return.
  auto lock = co_await daemon_lock_step(data_dir, socket_path, replace);
  if (!lock) co_return tl::unexpected(lock.error());

  auto identity = runtime::load_device_identity(data_dir);
  if (!identity) co_return tl::unexpected(identity.error());
  auto save_dir = runtime::settings_open_save_dir(
      data_dir, runtime::system_downloads_lookup(environment.paths));
  if (!save_dir) co_return tl::unexpected(save_dir.error());

  share::ShareConfig share_config = share::share_config_with_save_dir(*save_dir);
  share_config.offer_deadline = environment.offer_deadline;
  share_config.exchange_warm_tick = environment.exchange_warm_tick;
  share_config.exchange_retire_grace = environment.exchange_retire_grace;
  share_config.local_addresses = environment.local_addresses;
  share_config.extra_roots_pem = environment.test_ca_pem;
  // The QUIC endpoint and the connections it accepts share one lane's thread.
  const auto endpoint_executor = lanes && lanes->size() > 0 ? lanes->next() : executor;
  auto binder = share::transfer_port_binder(endpoint_executor, identity->signing_key);
  // Has to happen before the binder is moved into the share module; an empty start_quic leaves the
  // port on TCP alone.
  if (environment.no_quic) binder.start_quic = nullptr;
  auto share = share::share_module_new(*identity, std::move(share_config), data_dir, endpoint_executor,
                                       std::move(binder));
  if (!share) co_return tl::unexpected(share.error().display());
  // The port is needed by runtime_start below, which is why the share module is built before the
  // runtime.
  const auto port = share::share_listener_port(**share);
  if (!port) co_return tl::unexpected(std::string("share module failed to bind a transfer port"));

  runtime::RuntimeOptions runtime_options;
  // Asked of the finished share module and not worked out from no_quic.
  runtime_options.quic_on_transfer_port = share::share_quic_on_transfer_port(**share);
  runtime_options.mdns_records = environment.mdns_records;
  runtime_options.mdns_stale_age = environment.mdns_stale_age;
  runtime_options.stall_threshold = environment.stall_threshold;
  runtime_options.ble_peer_timeout = environment.ble_peer_timeout;
  runtime_options.server_base_url = environment.server_base_url;
  runtime_options.extra_roots_pem = environment.test_ca_pem;
  runtime_options.paths = environment.paths;
  // The last use of lanes in this function: endpoint_executor was picked from it above, and after
  // the move the pointer is null.
  runtime_options.lanes = std::move(lanes);
  auto started = co_await runtime::runtime_start(*port, std::move(runtime_options));
  if (!started) co_return tl::unexpected(started.error());
  std::shared_ptr<runtime::Runtime> runtime = std::move(*started);

  // The four hooks need a started runtime, yet are set before the module starts and the socket
  // listens, so no client request can arrive while one of them is unset.
  runtime::runtime_set_failure_reporter(*runtime, daemon_failure_reporter(*runtime));
  runtime::runtime_set_visibility_revert_action(*runtime,
                                                runtime::visibility_revert_by_set_visibility());
  runtime::runtime_set_report_id_sink(*runtime, *share);
  runtime::runtime_set_pin_pairing_task(
      *runtime, pairing::pin_pairing_task_with(pairing::pairing_timings_from_environment()));

  std::shared_ptr<runtime::ServiceModule> share_module = *share;
  // Awaited before the server starts, so a client's first request already finds the module
  // started.
  co_await share_module->start(share_module, runtime);
  auto modules = std::make_shared<runtime::ModuleMap>();
  (*modules)[std::string(share_module->name())] = share_module;
  // The map is complete at this point. Moving it into a pointer to const leaves no mutable handle
  // behind, so connections can only read it.
  std::shared_ptr<const runtime::ModuleMap> frozen = std::move(modules);

  Interrupts interrupts(executor);
  // The runtime is given twice on purpose of the struct's shape: the connections' own handle and
  // the one passed to module calls are the same object here.
  IpcContext context{runtime, frozen, runtime};
  // The context is passed by value, so the server holds its own references and clearing the local
  // copy during the stop does not pull anything from under a connection.
  if (auto server = ipc_server_start(executor, socket_path, context, runtime->events,
                                     runtime->watchdog, environment.ipc_fault_command);
      !server) {
    co_return tl::unexpected(server.error());
  }
  log::info(kTarget, "daemon started, press Ctrl+C to stop");

  // An interrupt and a client's request lead to the same stop; they differ only in the log line.
  switch (co_await wait_for_shutdown(interrupts)) {
    case WaitOutcome::InterruptUnwatchable:
      co_return tl::unexpected(std::string("cannot watch for the console interrupt"));
    case WaitOutcome::ClientRequest:
      log::info(kTarget, "shutdown requested by a client");
      break;
    case WaitOutcome::Interrupt:
      break;
  }
  log::info(kTarget, "shutting down...");

  // Discovery stops while the socket file and the lock are still in place.
  if (auto stopped = runtime::runtime_stop_discovery(*runtime); !stopped) {
    co_return tl::unexpected(stopped.error());
  }
  // Done while the lock is still held. Once it is released, another instance may bind the same
  // path, and a removal after that would delete the newcomer's socket.
  remove_socket(socket_path);
  log::info(kTarget, "daemon stopped");

  // The accept loop and the runtime's tasks keep their own references and run on until
  // the process ends; the lock goes last.
  context = {};
  frozen.reset();
  share_module.reset();
  runtime.reset();
  // The expected still holds a second reference to the module that share_module pointed to, so it
  // is dropped separately.
  share->reset();
  // Closes the lock file's descriptor, which lets an instance waiting to take over obtain the
  // lock.
  lock->reset();
  co_return tl::expected<void, std::string>{};
}

}  // namespace orb::daemon
