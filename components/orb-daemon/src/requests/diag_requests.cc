// The diagnostic report request: what only the service knows (whether it holds an
// account session, the "locale" setting, the host name) goes to the report, which is
// built and sealed on the blocking pool, so other clients are served while it waits for
// the log writer and reads the files, then uploaded without a session.
#include "requests/diag_requests.h"

#include "orb/identity/identity_store.h"
#include "orb/proto/ipc_response.h"
#include "orb/runtime/runtime.h"
#include "orb/telemetry/diag_report.h"

namespace orb::daemon {

inline constexpr std::string_view kDefaultLocale = "en";

Reply ipc_build_diag_report(request::BuildDiagReport request, const IpcContext& context) {
  const auto& runtime = context.runtime;
  telemetry::DiagReportFacts facts;
  {
    auto session = co_await runtime->session.lock();
    facts.signed_in = session->has_value();
  }
  auto locale = runtime->with_identity_store([](identity::IdentityStore& store) {
    return identity::identity_store_get_setting(store, "locale");
  });
  facts.locale = locale && *locale ? **locale : std::string(kDefaultLocale);
  facts.device_model = telemetry::diag_host_name();

  // Named first: g++ 12 destroys an aggregate temporary inside a co_await twice.
  std::vector<log::DiagRecord> no_extra;
  auto sources = telemetry::DiagReportSources::program();
  auto sent = co_await telemetry::diag_report_send(runtime->account, std::move(facts),
                                                   std::move(request.note), std::move(no_extra),
                                                   std::move(sources));
  if (!sent) co_return proto::ipc_error_response("diagnostic report failed: " + sent.error().display());
  co_return proto::ipc_response::DiagReport{std::move(*sent)};
}

}  // namespace orb::daemon
