/*
 * Forwards each step of the updater's menu to the `tray::TrayMenu` behind `menu_` and turns its
 * empty or false answers into error texts. The two create methods make the handles that the other
 * three take back, so an entry has to be created before it can be inserted, relabelled or removed.
 */
#include "tray_update_menu.h"

namespace orb::gui::app {
namespace {

// The cast is unchecked, so `item` must be a handle made by this class; the result shares
// ownership of the entry with it.
tray::TrayMenu::Entry entry_of(const updater::UpdateMenu::ItemHandle& item) {
  return std::static_pointer_cast<DbusmenuMenuitem>(item);
}

}  // namespace

tl::expected<updater::UpdateMenu::ItemHandle, std::string> TrayUpdateMenu::create_item(const std::string& id,
                                                                                       const std::string& text,
                                                                                       bool enabled) {
  auto entry = menu_.new_item(id, text, enabled);
  if (!entry) return tl::unexpected(std::string("the tray menu is gone"));
  return ItemHandle(std::move(entry));
}

tl::expected<updater::UpdateMenu::ItemHandle, std::string> TrayUpdateMenu::create_separator() {
  auto entry = menu_.new_separator();
  if (!entry) return tl::unexpected(std::string("the tray menu is gone"));
  return ItemHandle(std::move(entry));
}

tl::expected<void, std::string> TrayUpdateMenu::insert(const ItemHandle& item, std::size_t position) {
  // The refused position is named: 7 gives "the tray menu has no place 7".
  if (!menu_.insert_entry(entry_of(item), position)) {
    return tl::unexpected("the tray menu has no place " + std::to_string(position));
  }
  return {};
}

tl::expected<void, std::string> TrayUpdateMenu::remove(const ItemHandle& item) {
  if (!menu_.remove_entry(entry_of(item))) return tl::unexpected(std::string("the entry is not in the tray menu"));
  return {};
}

tl::expected<void, std::string> TrayUpdateMenu::set_text(const ItemHandle& item, const std::string& text) {
  if (!menu_.set_entry_label(entry_of(item), text)) return tl::unexpected(std::string("the tray menu is gone"));
  return {};
}

}  // namespace orb::gui::app
