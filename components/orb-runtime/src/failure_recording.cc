// Failure records, their diagnosis context, and consent-checked reporting.
#include "orb/runtime/failure_recording.h"

#include <algorithm>

#include "orb/log/log.h"
#include "orb/runtime/device_list.h"
#include "orb/runtime/ipc_replies.h"
#include "orb/mesh/net/network_interfaces.h"
#include "orb/runtime/network_watcher.h"
#include "orb/runtime/runtime.h"
#include "orb/runtime/runtime_settings.h"

namespace orb::runtime {
namespace {

// Records failures, diagnoses them against the runtime's current state, and reports them where the
// diagnosis and the user's settings permit. record_failure is the core: it builds the record,
// awaits the context, diagnoses, and passes the result to report_failure. The two wrappers around
// it turn the outcome into an IPC error reply. Reporting happens before the caller gets the record
// back, and a failure that is not reported is still returned in full.
constexpr std::string_view kReportSinkName = "sentry";

}  // namespace

std::uint64_t wall_clock_ms() {
  return log::now_unix_millis();
}

boost::asio::awaitable<RecordedFailure> record_failure(std::shared_ptr<Runtime> runtime,
                                                       std::vector<std::string> chain,
                                                       proto::ErrorCode code,
                                                       std::optional<proto::Uuid> peer) {
  // The time is stamped before the context is gathered, so waiting for locks does not shift it.
  auto record = proto::failure_record_new(code, wall_clock_ms(), std::move(chain), {});
  const auto context = co_await build_failure_diagnosis(runtime, peer);
  auto diagnosis = proto::diagnose_failure(record, context);
  // No transfer is known here, so a report id that comes back is not passed on to the report id
  // sink.
  report_failure(*runtime, record, diagnosis, std::nullopt);
  co_return RecordedFailure{std::move(record), std::move(diagnosis)};
}

boost::asio::awaitable<proto::IpcResponse> record_failure_async(std::shared_ptr<Runtime> runtime,
                                                                std::string message,
                                                                std::vector<std::string> chain,
                                                                proto::ErrorCode code,
                                                                std::optional<proto::Uuid> peer) {
  // The message goes into the reply alone; the record is built from the chain.
  auto failure = co_await record_failure(std::move(runtime), std::move(chain), code, peer);
  co_return ipc_error_with_failure(std::move(message), std::move(failure.record),
                                   std::move(failure.diagnosis));
}

// Deliberately a plain function: its body runs at the call, whereas an awaitable coroutine starts
// when it is awaited, by which time the viewed text may be gone.
boost::asio::awaitable<proto::IpcResponse> record_failure_from_error_async(
    std::shared_ptr<Runtime> runtime, std::string_view message, std::vector<std::string> chain,
    proto::ErrorCode code, std::optional<proto::Uuid> peer) {
  // The copy is taken before the first suspension, while the caller's text still lives.
  return record_failure_async(std::move(runtime), std::string(message), std::move(chain), code,
                              peer);
}

// Each piece of state is read under its own short lock, so the context is not one atomic snapshot,
// but no lock is held while waiting for the next.
boost::asio::awaitable<proto::DiagnosisContext> build_failure_diagnosis(
    std::shared_ptr<Runtime> runtime, std::optional<proto::Uuid> peer) {
  proto::DiagnosisContext context;
  {
    auto status = co_await runtime->signaling_status.read();
    context.connectivity = *status;
  }
  {
    auto session = co_await runtime->session.lock();
    context.signed_in = session->has_value();
  }
  std::optional<rt::Clock::time_point> network_change;
  {
    auto change = co_await runtime->last_network_change.read();
    network_change = *change;
  }

  // Three outcomes: a listed device gives its sources and name; one that is missing but recently
  // lost gives an empty presence; one that is in neither place leaves context.peer unset.
  if (peer) {
    const auto devices = co_await runtime_device_list(runtime);
    const auto found =
        std::find_if(devices.begin(), devices.end(),
                     [&](const DiscoveredDevice& device) { return device.id == *peer; });
    if (found != devices.end()) {
      context.peer = proto::PeerPresence{device_sources_list(found->source)};
      context.peer_name = found->display_name;
    } else {
      const auto now = runtime->clock->now();
      auto record = co_await runtime->recent_observations.write();
      // Pruned before the lookup so that stale entries do not count: a peer lost 700 s ago is past
      // the 600 s limit and leaves context.peer unset.
      prune_observation_record(*record, now);
      if (record->devices.contains(*peer)) context.peer = proto::PeerPresence{};
    }
  }

  proto::NetworkHints hints;
  hints.overlay_interface = mesh::overlay_interface_present();
  // Stays empty when no change was ever recorded, which is distinct from false, a change 30 s or
  // more ago.
  hints.changed_recently = instant_within_30s(network_change, runtime->clock->now());
  context.network = hints;
  co_return context;
}

void report_failure(Runtime& runtime, const proto::FailureRecord& record,
                    const proto::Diagnosis& diagnosis, std::optional<proto::Uuid> transfer_id) {
  if (!diagnosis.report) return;
  // Consent is read from the store for each reportable failure, so a changed setting applies from
  // the next one on.
  const bool consent = runtime.with_identity_store(
      [](identity::IdentityStore& store) { return settings_auto_send_diagnostics(store); });
  if (!consent) return;
  const auto reporter = runtime.failure_reporter.get();
  if (!reporter) return;
  const auto report_id = (*reporter)->report(record, diagnosis);
  // The sink ties a report to a transfer, so it needs both ids; the report has already been made
  // by this point.
  if (!report_id || !transfer_id) return;
  if (const auto sink = runtime.report_id_sink.get()) {
    (*sink)->report_id(*transfer_id, kReportSinkName, *report_id);
  }
}

}  // namespace orb::runtime
