// The updater's view of the tray menu: its item and separator go in at the menu's top
// level, each step made on the main loop and waited for.
#pragma once

#include "orb/gui/tray/tray_menu.h"
#include "orb/gui/updater/app_updater.h"

namespace orb::gui::app {

class TrayUpdateMenu final : public updater::UpdateMenu {
 public:
  explicit TrayUpdateMenu(tray::TrayMenu& menu) : menu_(menu) {}

  tl::expected<ItemHandle, std::string> create_item(const std::string& id, const std::string& text,
                                                    bool enabled) override;
  tl::expected<ItemHandle, std::string> create_separator() override;
  tl::expected<void, std::string> insert(const ItemHandle& item, std::size_t position) override;
  tl::expected<void, std::string> remove(const ItemHandle& item) override;
  tl::expected<void, std::string> set_text(const ItemHandle& item, const std::string& text) override;

 private:
  tray::TrayMenu& menu_;
};

}  // namespace orb::gui::app
