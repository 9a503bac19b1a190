// The open incoming popups under one lock: each popup's window label, title, content,
// sequence number and the height it is stacked with. The counter only grows, so titles
// are never reused within a run. At most kMaxOpen popups are open at once, so a peer
// that sends offers in a loop cannot fill the desktop with windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/gui/popups/popup_payload.h"
#include "orb/proto/uuid.h"

namespace orb::gui::popups {

struct PopupEntry {
  std::string label;
  std::string title;
  PopupPayload payload;
  std::uint64_t sequence = 0;
  double height = 0;
};

struct RegisteredPopup {
  proto::Uuid id;
  std::string label;  // "transfer-popup-" and the id
  std::string title;  // the title base, " #" and the sequence number
};

// One popup of the stack, oldest first, with its distance from the anchored edge.
struct StackedPopup {
  std::string label;
  double height = 0;
  double offset = 0;
};

class PopupRegistry {
 public:
  static constexpr std::size_t kMaxOpen = 16;

  // Registers a popup under a new id; "too many incoming popups open (16)" when the stack
  // is full (nothing is registered then and the counter stays).
  tl::expected<RegisteredPopup, std::string> add(PopupPayload payload, double height, std::string_view title_base);
  // Whether the entry was there.
  bool remove(const proto::Uuid& id);
  bool set_height(const proto::Uuid& id, double height);
  std::optional<PopupPayload> payload(const proto::Uuid& id) const;
  std::vector<StackedPopup> stack() const;
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::map<proto::Uuid, PopupEntry> popups_;
  std::uint64_t next_sequence_ = 0;
};

}  // namespace orb::gui::popups
