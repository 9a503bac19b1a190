/*
 * Translates daemon events into what the frontend receives: an event name, a JSON payload and, for
 * offers and incoming text, a popup request. frontend_event_for handles the daemon's own events
 * and passes the payload of the share module on to share_event once it is decoded. An empty result
 * means there is nothing to forward, and forward_daemon_event treats it as success. The names and
 * payload keys are what frontend listeners match on, so changing one here means changing them as
 * well.
 */
#include "orb/gui/link/frontend_event.h"

#include "orb/proto/ipc_decode.h"
#include "orb/proto/record_encode.h"
#include "orb/proto/share_messages.h"
#include "orb/proto/uuid.h"

namespace orb::gui::link {
namespace {

using nlohmann::json;

// A record in its JSON form, as the service writes it.
template <class T>
json as_json(const T& value) {
  // The record goes through its encoded text, so the payload has the same shape as on the wire.
  // With exceptions off, text that does not parse gives a discarded JSON value and does not throw.
  return json::parse(proto::encode_to_string(value), nullptr, /*allow_exceptions=*/false);
}

json id(const proto::Uuid& value) { return proto::uuid_to_string(value); }

template <class T>
json optional_json(const std::optional<T>& value) {
  // An absent value becomes null and its key stays in the payload, so listeners find the same keys
  // either way.
  return value ? as_json(*value) : json(nullptr);
}

std::optional<FrontendEvent> share_event(const proto::ShareEvent& event) {
  namespace share = proto::share_event;
  return std::visit(
      [](const auto& e) -> std::optional<FrontendEvent> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, share::IncomingTransfer>) {
          // nlohmann turns a list of pairs that each begin with a string into an object, here with
          // the keys transfer_id and offer. The last member of OfferPopup says whether the offer
          // was accepted automatically; open_popup uses it to choose between its two transfer
          // popups.
          return FrontendEvent{"incoming-transfer", {{"transfer_id", id(e.transfer_id)}, {"offer", as_json(e.offer)}},
                               OfferPopup{e.transfer_id, e.offer, false}};
        } else if constexpr (std::is_same_v<E, share::TransferProgressed>) {
          return FrontendEvent{"transfer-progress",
                               {{"transfer_id", id(e.transfer_id)}, {"progress", as_json(e.progress)}}, {}};
        } else if constexpr (std::is_same_v<E, share::TransferComplete>) {
          return FrontendEvent{"transfer-complete", {{"transfer_id", id(e.transfer_id)}, {"path", as_json(e.path)}}, {}};
        } else if constexpr (std::is_same_v<E, share::TransferFailed>) {
          return FrontendEvent{"transfer-failed",
                               {{"transfer_id", id(e.transfer_id)},
                                {"record", as_json(e.record)},
                                {"diagnosis", as_json(e.diagnosis)}},
                               {}};
        } else if constexpr (std::is_same_v<E, share::TransferRejected>) {
          // The double braces matter even for one pair: they make an object with one key, not an
          // array of two strings.
          return FrontendEvent{"transfer-rejected", {{"transfer_id", id(e.transfer_id)}}, {}};
        } else if constexpr (std::is_same_v<E, share::TransferAutoAccepted>) {
          return FrontendEvent{"transfer-auto-accepted",
                               {{"transfer_id", id(e.transfer_id)}, {"offer", as_json(e.offer)}},
                               OfferPopup{e.transfer_id, e.offer, true}};
        } else {
          // A new alternative in the share events stops the build here until it gets a branch of
          // its own. The same holds for the last branch of frontend_event_for.
          static_assert(std::is_same_v<E, share::IncomingText>);
          return FrontendEvent{"incoming-text", {{"sender_name", e.sender_name}, {"text", e.text}},
                               TextPopup{e.sender_name, e.text}};
        }
      },
      event);
}

}  // namespace

std::optional<FrontendEvent> frontend_event_for(const proto::IpcEvent& event) {
  namespace ev = proto::ipc_event;
  return std::visit(
      [](const auto& e) -> std::optional<FrontendEvent> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::DeviceFound>) {
          // The payload is the device record itself, with no key around it; for a lost device it
          // is just the id as a string.
          return FrontendEvent{"device-found", as_json(e.device), {}};
        } else if constexpr (std::is_same_v<E, ev::DeviceLost>) {
          return FrontendEvent{"device-lost", id(e.device_id), {}};
        } else if constexpr (std::is_same_v<E, ev::SuggestContact>) {
          return FrontendEvent{"suggest-contact", {{"user_id", id(e.user_id)}, {"display_name", e.display_name}}, {}};
        } else if constexpr (std::is_same_v<E, ev::PinPeerJoined>) {
          return FrontendEvent{"pin-peer-joined", {{"peer", as_json(e.peer)}, {"peer_user_id", optional_json(e.peer_user_id)}}, {}};
        } else if constexpr (std::is_same_v<E, ev::PinSasReady>) {
          return FrontendEvent{"pin-sas-ready", {{"peer_device_id", id(e.peer_device_id)}, {"words", e.words}}, {}};
        } else if constexpr (std::is_same_v<E, ev::PinPairingResult>) {
          // Every key is present whatever the outcome: without an error and a diagnosis, both are
          // null.
          return FrontendEvent{"pin-pairing-result",
                               {{"peer", as_json(e.peer)},
                                {"peer_user_id", optional_json(e.peer_user_id)},
                                {"error", e.error ? json(*e.error) : json(nullptr)},
                                {"diagnosis", optional_json(e.diagnosis)}},
                               {}};
        } else if constexpr (std::is_same_v<E, ev::Resync>) {
          // This event carries no data, so its payload is null.
          return FrontendEvent{"resync", nullptr, {}};
        } else if constexpr (std::is_same_v<E, ev::ConnectivityChanged>) {
          return FrontendEvent{"connectivity-changed", {{"connectivity", e.connectivity}}, {}};
        } else {
          static_assert(std::is_same_v<E, ev::Module>);
          // The module name is tested before decoding, because the payload is read as a share
          // event. Other modules, and share payloads that do not decode, are dropped without a log
          // entry.
          if (e.module != "share") return std::nullopt;
          auto decoded = proto::share_event_from_value(e.payload);
          if (!decoded) return std::nullopt;
          return share_event(*decoded);
        }
      },
      event);
}

}  // namespace orb::gui::link
