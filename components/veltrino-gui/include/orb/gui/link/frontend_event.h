// What one service event becomes for the windows: a kebab-case event name and a JSON
// payload that keeps the service's snake_case member names, and whether it asks for an
// incoming popup. Module events other than the share module's, and share payloads that
// do not decode, become nothing.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "orb/proto/ipc_event.h"
#include "orb/proto/transfer_records.h"

namespace orb::gui::link {

struct OfferPopup {
  proto::Uuid transfer_id;
  proto::TransferOffer offer;
  bool auto_accepted = false;
};
struct TextPopup {
  std::string sender_name;
  std::string text;
};
using PopupRequest = std::variant<std::monostate, OfferPopup, TextPopup>;

struct FrontendEvent {
  std::string name;
  nlohmann::json payload;
  PopupRequest popup;
};

std::optional<FrontendEvent> frontend_event_for(const proto::IpcEvent& event);

}  // namespace orb::gui::link
