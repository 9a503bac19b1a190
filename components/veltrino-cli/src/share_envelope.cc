/*
 * Carries typed share messages to and from the generic module messages by way of a JSON value.
 * Wrapping yields a request in either case, while the two unwrapping functions test variant kind,
 * module name and payload in that order.
 */
#include "share_envelope.h"

#include <string>
#include <utility>
#include <variant>

#include "orb/proto/ipc_decode.h"

namespace orb::cli {

proto::IpcRequest share_request_to_module_request(const proto::ShareRequest& share) {
  auto payload = proto::share_request_to_value(share);
  // The optional is tested before it is moved from.
  return proto::ipc_request::Module{std::string(proto::kShareModuleName),
                                    payload ? std::move(*payload) : proto::JsonValue()};
}

std::optional<proto::ShareResponse> share_response_from_module_response(
    const proto::IpcResponse& reply) {
  const auto* module = std::get_if<proto::ipc_response::Module>(&reply);
  // The null test has to come first, since get_if gives null for another alternative.
  if (module == nullptr || module->module != proto::kShareModuleName) return std::nullopt;
  auto decoded = proto::share_response_from_value(module->payload);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::optional<proto::ShareEvent> share_event_from_module_event(const proto::IpcEvent& event) {
  const auto* module = std::get_if<proto::ipc_event::Module>(&event);
  if (module == nullptr || module->module != proto::kShareModuleName) return std::nullopt;
  auto decoded = proto::share_event_from_value(module->payload);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace orb::cli
