/*
 * Two commands that each need a single request: one shows the service's snapshot, the other has a
 * diagnostic report built and prints its id. Each opens a session, sends the request and returns 0
 * after printing, or the ClientError of the step that failed.
 */
#include "commands/handlers.h"
#include "commands/session.h"

namespace orb::cli {

namespace request = proto::ipc_request;
namespace response = proto::ipc_response;
using client::cli_ipc_send_request;

Outcome run_status(const ConnectOptions& connect, bool json) {
  auto session = open_session(connect);
  if (!session) return tl::unexpected(session.error());
  // The reply is kept whole rather than unpacked with expect, because the JSON output encodes the
  // full response. The error reply is therefore picked out by hand.
  auto reply = cli_ipc_send_request(session->connection, request::GetSnapshot{});
  if (!reply) return tl::unexpected(reply.error());
  if (auto* error = std::get_if<response::Error>(&*reply))
    return tl::unexpected(ClientError::message(error->message));
  cli_render_status(*reply, json, session->language);
  return 0;
}

Outcome run_diag(const ConnectOptions& connect, const command::Diag& diag, bool json) {
  auto session = open_session(connect);
  if (!session) return tl::unexpected(session.error());
  auto report = expect<response::DiagReport>(
      cli_ipc_send_request(session->connection, request::BuildDiagReport{diag.note}));
  if (!report) return tl::unexpected(report.error());
  print_line(json ? R"({"report_id":)" + json_text(report->report_id) + "}"
                  : tr(session->language, "cli.diag.sent") + " " + report->report_id);
  return 0;
}

}  // namespace orb::cli
