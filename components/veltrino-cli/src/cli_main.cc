#include "orb/cli/cli_main.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "orb/cli/cli_args.h"
#include "orb/cli/commands.h"
#include "orb/identity/identity_store.h"
#include "orb/log/console_sink.h"
#include "orb/log/log.h"
#include "orb/log/log_filter.h"
#include "orb/proto/paths.h"
#include "orb/proto/process_environment.h"
#include "orb/telemetry/durable_log.h"
#include "orb/telemetry/report/program_reports.h"
#include "orb/telemetry/report/report_settings.h"

namespace orb::cli {
namespace {

// Every exit writes the run's log lines out first; the parse's own exits go through
// std::exit, whose handlers do the same.
[[noreturn]] void end_process(int code) {
  telemetry::durable_log_flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

std::shared_ptr<log::ConsoleSink> console_on_stderr() {
  const bool color = log::console_color_enabled(std::getenv("NO_COLOR"), ::isatty(STDERR_FILENO));
  return std::make_shared<log::ConsoleSink>(
      log::log_filter_from_value(std::getenv(std::string(log::kLogFilterVariable).c_str()),
                                 log::kCommandLineLogDefault),
      color, [](std::string_view line) { write_stderr(line); });
}

}  // namespace

int cli_main(int argc, char** argv) {
  // A service that goes away mid-write is an error of the command, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  const client::ConnectOptions connect = client::connect_options_read(proto::process_environment_value);
  cli_set_environment_locale(cli_locale_from(proto::process_environment_value));
  const auto data_dir = proto::paths_data_dir(connect.paths);
  telemetry::telemetry_set_reporting_enabled(identity::read_diagnostics_opt_in(data_dir));
  static auto console = log::add_sink(console_on_stderr());
  auto crash_guard = telemetry::program_reporting_start("veltrino-cli", "0.1.5", data_dir);
  telemetry::start_program_logs("veltrino-cli", data_dir);
  std::atexit(telemetry::durable_log_flush);

  const Cli cli = commands_from_matches(argc, argv);
  const bool json = cli.json || !::isatty(STDOUT_FILENO);
  auto outcome = cli_dispatch(cli, json, connect);
  // What is queued is delivered before the process ends, whatever its exit status.
  if (!outcome) {
    cli_print_error(cli_render_client_error(outcome.error()), json);
    crash_guard.reset();
    end_process(1);
  }
  crash_guard.reset();
  end_process(*outcome);
}

}  // namespace orb::cli
