/*
 * Keeps the open popups by id, with every access under one mutex. Adding a popup assigns its id,
 * window label, title and a rising sequence number; the sequence later gives the stacking order,
 * oldest first. Heights start as the caller's estimate and can be replaced once the real one is
 * known, and the stack is worked out afresh on each request.
 */
#include "orb/gui/popups/popup_registry.h"

#include <algorithm>
#include <fmt/format.h>

#include "orb/gui/popups/popup_layout.h"

namespace orb::gui::popups {

tl::expected<RegisteredPopup, std::string> PopupRegistry::add(PopupPayload payload, double height,
                                                              std::string_view title_base) {
  const auto id = proto::uuid_new_v4();
  RegisteredPopup registered{id, "transfer-popup-" + proto::uuid_to_string(id), {}};
  std::lock_guard guard(lock_);
  // The limit is tested before a number is drawn, so a refused popup leaves no gap in the titles.
  if (popups_.size() >= kMaxOpen) {
    return tl::unexpected(fmt::format("too many incoming popups open ({})", kMaxOpen));
  }
  // Numbers are not reused after a removal: once #1 and #2 are gone, the next popup is still #3.
  // This keeps the order stable and the titles distinct.
  const auto sequence = next_sequence_++;
  registered.title = fmt::format("{} #{}", title_base, sequence);
  popups_.emplace(id, PopupEntry{registered.label, registered.title, std::move(payload), sequence, height});
  return registered;
}

bool PopupRegistry::remove(const proto::Uuid& id) {
  std::lock_guard guard(lock_);
  return popups_.erase(id) > 0;
}

bool PopupRegistry::set_height(const proto::Uuid& id, double height) {
  std::lock_guard guard(lock_);
  auto found = popups_.find(id);
  if (found == popups_.end()) return false;
  found->second.height = height;
  return true;
}

std::optional<PopupPayload> PopupRegistry::payload(const proto::Uuid& id) const {
  std::lock_guard guard(lock_);
  auto found = popups_.find(id);
  if (found == popups_.end()) return std::nullopt;
  // Returns a copy, so the caller can go on using it after the lock is released and even after the
  // popup is removed.
  return found->second.payload;
}

std::vector<StackedPopup> PopupRegistry::stack() const {
  std::vector<std::pair<std::uint64_t, StackedPopup>> ordered;
  {
    std::lock_guard guard(lock_);
    // The map's order says nothing about age, so the sequence is copied along for sorting. The
    // offset stays 0 until the heights are known in order, and the rest runs on these copies
    // without the lock.
    for (const auto& [id, entry] : popups_) ordered.push_back({entry.sequence, {entry.label, entry.height, 0}});
  }
  std::ranges::sort(ordered, {}, &std::pair<std::uint64_t, StackedPopup>::first);
  std::vector<double> heights;
  for (const auto& item : ordered) heights.push_back(item.second.height);
  const auto offsets = popup_stack_offsets(heights);
  std::vector<StackedPopup> stacked;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    stacked.push_back(ordered[i].second);
    // offsets has one element for each height, in the same order, so the shared index is valid.
    stacked.back().offset = offsets[i];
  }
  return stacked;
}

std::size_t PopupRegistry::size() const {
  std::lock_guard guard(lock_);
  return popups_.size();
}

}  // namespace orb::gui::popups
