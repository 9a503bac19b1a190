// Where the stack of incoming popups hangs: an anchor on the work area and two offsets,
// its value rules, its JSON form (the service setting "popup_placement" and the object the
// front end exchanges), and the one process-wide copy the popup layout reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace orb::gui::popups {

enum class PopupAnchor : std::uint8_t { top_left, top_center, top_right, bottom_left, bottom_right };

struct PopupPlacement {
  PopupAnchor anchor = PopupAnchor::top_right;
  std::int32_t offset_x = 20;
  std::int32_t offset_y = 20;
  friend bool operator==(const PopupPlacement&, const PopupPlacement&) = default;
};

std::string_view popup_anchor_name(PopupAnchor anchor);

// offset_x into -1000..1000 for top_center and 0..1000 otherwise, offset_y into 0..1000.
PopupPlacement popup_placement_clamp(PopupPlacement placement);

// The placement a JSON text holds (an object of the three members in any order, or an
// array of the three), unclamped; otherwise why it does not read.
tl::expected<PopupPlacement, std::string> read_popup_placement(std::string_view text);

// The clamped placement of `text`, or the default one when there is no text or it does
// not read.
PopupPlacement parse_popup_placement(const std::optional<std::string>& text);

// Compact JSON of the clamped placement: {"anchor":…,"offset_x":…,"offset_y":…}.
std::string popup_placement_write(PopupPlacement placement);

// The process-wide copy: the default until the first store; stores are clamped.
void store_popup_placement(PopupPlacement placement);
PopupPlacement load_popup_placement();

}  // namespace orb::gui::popups
