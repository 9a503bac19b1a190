// The incoming popups as windows: each a fixed-size, undecorated, transparent window kept
// above the others and out of the taskbar and pager, stacked in the work area of the
// main window's monitor by the stored placement. A popup's entry leaves the registry
// when its window is destroyed (or could not be made); every change restacks them all.
// Every member function runs on the main loop.
#pragma once

#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "orb/gui/popups/popup_layout.h"
#include "orb/gui/popups/popup_registry.h"
#include "orb/gui/windows/shell.h"

namespace orb::gui::popups {

inline constexpr double kOfferPopupHeight = 160;
inline constexpr double kAcceptedPopupHeight = 240;
inline constexpr double kTextPopupHeight = 230;

class PopupWindows {
 public:
  explicit PopupWindows(windows::Shell& shell);
  ~PopupWindows();
  PopupWindows(const PopupWindows&) = delete;
  PopupWindows& operator=(const PopupWindows&) = delete;

  tl::expected<void, std::string> open_popup(PopupPayload payload, double height, std::string_view title_base);
  tl::expected<void, std::string> show_transfer_popup(const proto::Uuid& transfer_id,
                                                      const proto::TransferOffer& offer);
  tl::expected<void, std::string> show_auto_accepted_popup(const proto::Uuid& transfer_id,
                                                           const proto::TransferOffer& offer);
  tl::expected<void, std::string> show_text_popup(const std::string& sender_name, const std::string& text);
  void relayout_popups();

  // Read from any thread (the command popup_payload).
  const PopupRegistry& registry() const { return *registry_; }

  struct Tracked;

 private:
  // The work area of the main window's monitor, else of the primary one, else none.
  std::optional<WorkArea> work_area();

  windows::Shell& shell_;
  std::shared_ptr<PopupRegistry> registry_ = std::make_shared<PopupRegistry>();
  // Cleared when this goes, so a popup destroyed afterwards touches nothing of it.
  std::shared_ptr<PopupWindows*> self_ = std::make_shared<PopupWindows*>(this);
};

}  // namespace orb::gui::popups
