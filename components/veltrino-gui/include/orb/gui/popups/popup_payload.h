// What an incoming popup shows, kept under its id and handed to its page by the command
// popup_payload as one JSON object whose "mode" names the kind.
#pragma once

#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <variant>

#include "orb/proto/transfer_records.h"

namespace orb::gui::popups {

struct FilePopupPayload {
  std::string transfer_id;  // UUID text
  std::string sender_name;
  std::string sender_device_id;  // UUID text
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint32_t file_count = 0;
  bool received = false;  // accepted already (it follows the progress) or waiting for the user
  friend bool operator==(const FilePopupPayload&, const FilePopupPayload&) = default;
};

struct TextPopupPayload {
  std::string sender_name;
  std::string sender_device_id;  // the sender's name again: a received text names no device
  std::string text;
  friend bool operator==(const TextPopupPayload&, const TextPopupPayload&) = default;
};

using PopupPayload = std::variant<FilePopupPayload, TextPopupPayload>;

PopupPayload offer_popup_payload(const proto::Uuid& transfer_id, const proto::TransferOffer& offer, bool received);
PopupPayload text_popup_payload(const std::string& sender_name, const std::string& text);

// Compact JSON, "mode" first and then the kind's members in order; the writer's error
// when a text is not UTF-8.
tl::expected<std::string, std::string> popup_payload_write(const PopupPayload& payload);

}  // namespace orb::gui::popups
