// A line from the service as the event bridge takes it: trimmed and decoded, an event
// made into its front-end event, the payload written out as the windows receive it.
// Nothing may crash, and every payload must be writable.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orb/gui/link/frontend_event.h"
#include "orb/proto/ipc_decode.h"
#include "orb/proto/unicode_whitespace.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto message = orb::proto::daemon_message_from_json(orb::proto::trim_unicode_whitespace(line));
  if (!message) return 0;
  const auto* event = std::get_if<orb::proto::IpcEvent>(&message->data);
  if (!event) return 0;
  auto forwarded = orb::gui::link::frontend_event_for(*event);
  if (!forwarded) return 0;
  if (forwarded->name.empty()) std::abort();
  (void)forwarded->payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  return 0;
}
