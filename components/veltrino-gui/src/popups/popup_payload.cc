/*
 * Builds the data a popup shows, from a transfer offer or from a received text, and writes it as
 * JSON. The "mode" member tells a reader which of the two sets of members follows, and the ordered
 * JSON type keeps them in the order they are assigned.
 */
#include "orb/gui/popups/popup_payload.h"

#include <nlohmann/json.hpp>

namespace orb::gui::popups {

PopupPayload offer_popup_payload(const proto::Uuid& transfer_id, const proto::TransferOffer& offer, bool received) {
  return FilePopupPayload{proto::uuid_to_string(transfer_id),
                          offer.sender_name,
                          proto::uuid_to_string(offer.sender_device_id),
                          offer.file_name,
                          offer.file_size,
                          offer.file_count,
                          received};
}

PopupPayload text_popup_payload(const std::string& sender_name, const std::string& text) {
  // The caller supplies no device id, so the sender's name is used for that field too.
  return TextPopupPayload{sender_name, sender_name, text};
}

tl::expected<std::string, std::string> popup_payload_write(const PopupPayload& payload) {
  nlohmann::ordered_json out;
  if (const auto* file = std::get_if<FilePopupPayload>(&payload)) {
    out["mode"] = "file";
    out["transfer_id"] = file->transfer_id;
    out["sender_name"] = file->sender_name;
    out["sender_device_id"] = file->sender_device_id;
    out["file_name"] = file->file_name;
    out["file_size"] = file->file_size;
    out["file_count"] = file->file_count;
    out["received"] = file->received;
  } else {
    const auto& text = std::get<TextPopupPayload>(payload);
    out["mode"] = "text";
    out["sender_name"] = text.sender_name;
    out["sender_device_id"] = text.sender_device_id;
    out["text"] = text.text;
  }
  // dump() throws on strings that are not valid UTF-8, which a file name or a sender's text may
  // contain. The exception is turned into an error result here.
  try {
    return out.dump();
  } catch (const nlohmann::json::exception& error) {
    return tl::unexpected(std::string(error.what()));
  }
}

}  // namespace orb::gui::popups
