/*
 * Prints either the devices linked to the account or those the service currently reports, as JSON
 * or as text, from a single request.
 */
#include "commands/handlers.h"
#include "commands/session.h"
#include "tables.h"

namespace orb::cli {

namespace request = proto::ipc_request;
namespace response = proto::ipc_response;
using client::cli_ipc_send_request;

Outcome run_devices(const ConnectOptions& connect, const command::Devices& devices, bool json) {
  auto session = open_session(connect);
  if (!session) return tl::unexpected(session.error());
  if (devices.linked) {
    auto list = expect<response::DeviceList>(
        cli_ipc_send_request(session->connection, request::MyDevices{}));
    if (!list) return tl::unexpected(list.error());
    if (json) {
      print_json_line(list->devices);
    } else {
      write_stdout(cli_linked_devices_text(list->devices, session->language));
    }
    return 0;
  }
  auto list =
      expect<response::Devices>(cli_ipc_send_request(session->connection, request::Devices{}));
  if (!list) return tl::unexpected(list.error());
  cli_print_devices(list->devices, json, session->language);
  // An empty list gives status 2 in both output forms, so a script can tell it from a found
  // device; the linked list above returns 0 even when empty.
  return list->devices.empty() ? 2 : 0;
}

}  // namespace orb::cli
