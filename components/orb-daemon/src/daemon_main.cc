#include "orb/daemon/daemon_main.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "crypto_provider.h"
#include "daemon_environment.h"
#include "orb/daemon/daemon_args.h"
#include "orb/daemon/daemon_run.h"
#include "orb/daemon/daemon_status.h"
#include "orb/identity/identity_store.h"
#include "orb/log/console_sink.h"
#include "orb/log/log.h"
#include "orb/log/log_filter.h"
#include "orb/proto/paths.h"
#include "orb/rt/descriptor_budget.h"
#include "orb/rt/worker_lanes.h"
#include "orb/telemetry/crash/crash_capture.h"
#include "orb/telemetry/durable_log.h"
#include "orb/telemetry/report/program_reports.h"
#include "orb/telemetry/report/report_settings.h"

namespace orb::daemon {
namespace {

namespace asio = boost::asio;

// Ends the process without unwinding: detached tasks (the accept loop, client
// connections, the runtime's supervised tasks) still hold their references and end
// with the process, as the service's design expects.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

std::shared_ptr<log::ConsoleSink> console_on_stdout() {
  const bool color = log::console_color_enabled(std::getenv("NO_COLOR"), ::isatty(STDOUT_FILENO));
  return std::make_shared<log::ConsoleSink>(
      log::log_filter_from_value(std::getenv(std::string(log::kLogFilterVariable).c_str()),
                                 log::kServiceLogDefault),
      color, [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      });
}

asio::awaitable<void> daemon_async_main(Args args, DaemonEnvironment environment,
                                        std::shared_ptr<rt::WorkerLanes> lanes,
                                        std::unique_ptr<telemetry::CrashReportingGuard>& crash_guard) {
  crypto_provider_install_once();
  // Peers are refused before they reach the reserve of descriptors kept for the local
  // socket and the stores; the larger the table, the more room they leave.
  const rt::DescriptorLimit descriptors = rt::descriptor_limit_raise();
  log::debug("orb_daemon", "descriptor limit",
             {{"before", descriptors.before},
              {"after", descriptors.after},
              {"reserved", rt::descriptor_reserve(descriptors.after)}});

  if (args.status) {
    print_daemon_status(environment.paths);
    co_return;
  }
  auto outcome = co_await daemon_run(args.replace, std::move(lanes));
  if (!outcome) {
    log::error("orb_daemon", "daemon failed", {{"error", outcome.error()}});
    crash_guard.reset();
    end_process(kExitRunFailed);
  }
}

}  // namespace

int daemon_process_main(int argc, char** argv) {
  // A client that goes away mid-write must not take the service with it.
  ::signal(SIGPIPE, SIG_IGN);
  const Args args = daemon_args_from_matches(argc, argv);
  const DaemonEnvironment environment = daemon_environment_of_process();
  const auto data_dir = proto::paths_data_dir(environment.paths);
  telemetry::telemetry_set_reporting_enabled(identity::read_diagnostics_opt_in(data_dir));
  static auto console = log::add_sink(console_on_stdout());
  // Reporting comes up before any other thread starts, so each thread can take its
  // alternate stack for crash capture first.
  auto crash_guard = telemetry::program_reporting_start("orb-daemon", "0.1.5", data_dir);
  telemetry::start_program_logs("orb-daemon", data_dir);
  // One worker per processor in all: the lanes that transfer connections run on, each a
  // thread of its own, and the shared pool of the rest.
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  auto lanes = std::make_shared<rt::WorkerLanes>(rt::worker_lanes_for(processors));
  const auto threads = static_cast<unsigned>(processors - lanes->size());
  lanes->start(telemetry::crash_capture_thread_stack);
  asio::io_context io(static_cast<int>(threads));
  bool finished = false;
  asio::co_spawn(io, daemon_async_main(args, environment, lanes, crash_guard), [&](std::exception_ptr failure) {
    if (failure) {
      std::fputs("orb-daemon: the start-up sequence failed unexpectedly\n", stderr);
      crash_guard.reset();
      end_process(kExitRunFailed);
    }
    finished = true;
    io.stop();
  });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) {
    workers.emplace_back([&io] {
      telemetry::crash_capture_thread_stack();
      io.run();
    });
  }
  io.run();
  for (auto& worker : workers)
    worker.join();
  lanes->stop();
  // What is queued is delivered before the process ends.
  crash_guard.reset();
  end_process(finished ? kExitOk : kExitRunFailed);
}

}  // namespace orb::daemon
