/*
 * Converts popup placements between JSON text and values, and keeps the current one for the
 * process. Reading is strict about types, missing members and repeated ones, and leaves the
 * offsets as given; clamping to the allowed range is a separate step that parsing with defaults,
 * writing and storing all apply. The stored placement sits behind a mutex and yields the default
 * until one has been stored.
 */
#include "orb/gui/popups/popup_placement.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

namespace orb::gui::popups {
namespace {

using nlohmann::json;

// The order must match the values of PopupAnchor, because an index is cast to an anchor when
// reading and an anchor to an index when writing.
constexpr std::array<std::string_view, 5> kAnchorNames = {"top_left", "top_center", "top_right", "bottom_left",
                                                          "bottom_right"};
constexpr std::string_view kExpectedAnchor =
    "one of `top_left`, `top_center`, `top_right`, `bottom_left`, `bottom_right`";

tl::expected<PopupAnchor, std::string> anchor_named(std::string_view name) {
  for (std::size_t i = 0; i < kAnchorNames.size(); ++i) {
    if (kAnchorNames[i] == name) return static_cast<PopupAnchor>(i);
  }
  return tl::unexpected(fmt::format("unknown variant `{}`, expected {}", name, kExpectedAnchor));
}

tl::expected<PopupAnchor, std::string> read_anchor(const json& value) {
  if (value.is_string()) return anchor_named(value.get_ref<const std::string&>());
  // The enumeration's externally tagged form: {"bottom_right": null}.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return anchor_named(value.begin().key());
  }
  return tl::unexpected(fmt::format("invalid type for anchor, expected {}", kExpectedAnchor));
}

tl::expected<std::int32_t, std::string> read_offset(const json& value, std::string_view field) {
  // The parser stores integers without a sign as unsigned and negative ones as signed, so 5 takes
  // this branch and -5 the next. 2147483648 is above the limit and 1.0 is a float; both end in the
  // error below.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(INT32_MAX)) return static_cast<std::int32_t>(number);
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= INT32_MIN && number <= INT32_MAX) return static_cast<std::int32_t>(number);
  }
  return tl::unexpected(fmt::format("invalid value for `{}`, expected i32", field));
}

tl::expected<PopupPlacement, std::string> from_members(const json& anchor, const json& x, const json& y) {
  // Members are checked in a fixed order, so with several bad ones the anchor's error is reported
  // first.
  auto read = read_anchor(anchor);
  if (!read) return tl::unexpected(read.error());
  auto offset_x = read_offset(x, "offset_x");
  if (!offset_x) return tl::unexpected(offset_x.error());
  auto offset_y = read_offset(y, "offset_y");
  if (!offset_y) return tl::unexpected(offset_y.error());
  return PopupPlacement{*read, *offset_x, *offset_y};
}

}  // namespace

std::string_view popup_anchor_name(PopupAnchor anchor) {
  return kAnchorNames[static_cast<std::size_t>(anchor)];
}

PopupPlacement popup_placement_clamp(PopupPlacement placement) {
  // A centred popup can be moved either way, so only top_center accepts a negative horizontal
  // offset: -1500 becomes -1000 there, but 0 with any other anchor.
  const std::int32_t low_x = placement.anchor == PopupAnchor::top_center ? -1000 : 0;
  placement.offset_x = std::clamp(placement.offset_x, low_x, 1000);
  placement.offset_y = std::clamp(placement.offset_y, 0, 1000);
  return placement;
}

tl::expected<PopupPlacement, std::string> read_popup_placement(std::string_view text) {
  // The DOM keeps the last of two equal member names; the parse callback sees every key
  // of the top-level object (depth 1), so a repeated member is caught here. Members of
  // values that are skipped or of the anchor are not looked at.
  std::set<std::string> members;
  std::optional<std::string> duplicate;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !duplicate) {
      auto name = parsed.get<std::string>();
      // insert() has stored its own copy or refused the name, so it can be moved from here. Only
      // the first repeated name is kept for the message.
      if (!members.insert(name).second) duplicate = std::move(name);
    }
    return true;
  };
  // The reader's own whitespace is space, tab, line feed and carriage return; a byte
  // order mark is none of them.
  if (text.starts_with("\xEF\xBB\xBF")) return tl::unexpected(std::string("expected value at line 1 column 1"));
  json value;
  try {
    // The last two arguments make syntax errors throw and leave comments disallowed.
    value = json::parse(text, watch, true, false);
  } catch (const json::exception& error) {
    return tl::unexpected(std::string(error.what()));
  }
  // Looked at only after a complete parse, so a syntax error anywhere in the text is reported in
  // preference to a repeated member.
  if (duplicate) return tl::unexpected(fmt::format("duplicate field `{}`", *duplicate));

  // The positional form is accepted as well: ["top_right", 12, 40] means the anchor, then
  // offset_x, then offset_y.
  if (value.is_array()) {
    if (value.size() != 3) {
      return tl::unexpected(
          fmt::format("invalid length {}, expected struct PopupPlacement with 3 elements", value.size()));
    }
    return from_members(value[0], value[1], value[2]);
  }
  if (!value.is_object()) return tl::unexpected(std::string("invalid type, expected struct PopupPlacement"));
  for (const char* field : {"anchor", "offset_x", "offset_y"}) {
    // Checked before the lookups below, since operator[] on this non-const object would add a
    // missing member as null. Members with other names are ignored.
    if (!value.contains(field)) return tl::unexpected(fmt::format("missing field `{}`", field));
  }
  return from_members(value["anchor"], value["offset_x"], value["offset_y"]);
}

// Never fails: an absent or unreadable text gives the default placement, and a readable one is
// clamped. Callers that need the reason for a failure use read_popup_placement instead.
PopupPlacement parse_popup_placement(const std::optional<std::string>& text) {
  if (!text) return PopupPlacement{};
  auto read = read_popup_placement(*text);
  if (!read) return PopupPlacement{};
  return popup_placement_clamp(*read);
}

std::string popup_placement_write(PopupPlacement placement) {
  const auto clamped = popup_placement_clamp(placement);
  // Doubled braces are literal braces to fmt. The anchor names contain nothing that JSON would
  // need escaped, so plain formatting is enough.
  return fmt::format(R"({{"anchor":"{}","offset_x":{},"offset_y":{}}})", popup_anchor_name(clamped.anchor),
                     clamped.offset_x, clamped.offset_y);
}

namespace {

// `lock` guards `placement`, which is empty until the first store.
struct PlacementStore {
  std::mutex lock;
  std::optional<PopupPlacement> placement;
};

PlacementStore& placement_store() {
  // Built on first use, which the language makes safe even when several threads arrive at once.
  static PlacementStore store;
  return store;
}

}  // namespace

void store_popup_placement(PopupPlacement placement) {
  auto& store = placement_store();
  // Clamping happens before the value is stored, so a load needs no range check of its own.
  const auto clamped = popup_placement_clamp(placement);
  std::lock_guard guard(store.lock);
  store.placement = clamped;
}

PopupPlacement load_popup_placement() {
  auto& store = placement_store();
  std::lock_guard guard(store.lock);
  return store.placement.value_or(PopupPlacement{});
}

}  // namespace orb::gui::popups
