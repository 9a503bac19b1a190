// The diagnostic report request. Reports are built from the durable log store and
// sealed for the diagnostic upload service; this build has neither the store nor the
// upload client, so the request fails the way a report that cannot be built fails,
// and nothing leaves the machine. The telemetry layer replaces this file.
#include "requests/diag_requests.h"

#include "orb/proto/ipc_response.h"

namespace orb::daemon {

inline constexpr std::string_view kDiagReportsUnavailable =
    "diagnostic reports are not available in this build";

Reply ipc_build_diag_report(request::BuildDiagReport, const IpcContext&) {
  co_return proto::ipc_error_response(
      "diagnostic report failed: failed to build diagnostic report: " +
      std::string(kDiagReportsUnavailable));
}

}  // namespace orb::daemon
