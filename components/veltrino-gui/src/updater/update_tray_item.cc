/*
 * Keeps a single update item in the tray menu, whether the menu or the update arrives first.
 * `updater_tray_hook` stores a new menu and adds the item if an update is ready;
 * `set_update_tray_item`, also called after a download, relabels the item or inserts it.
 */
#include "orb/gui/updater/update_tray_item.h"

#include <optional>
#include <string>

#include "orb/log/log.h"

namespace orb::gui::updater {

void updater_tray_hook(const UpdaterRegistry& registry, std::shared_ptr<UpdateMenu> menu, std::size_t position) {
  const auto updater = registry.find();
  if (!updater) return;
  // The lock ends with this block because `set_update_tray_item` takes it again. The old item is
  // dropped, so the new menu gets its own.
  if (auto tray = updater->tray.lock()) {
    (*tray)->menu = std::move(menu);
    (*tray)->position = position;
    (*tray)->item.reset();
  }
  // Copied out so the `ready` lock is released before the tray is locked.
  std::optional<std::string> version;
  {
    auto ready = updater->ready.lock();
    if (!ready) return;
    if (**ready) version = (**ready)->update.version;
  }
  if (version) set_update_tray_item(*updater, *version);
}

void set_update_tray_item(AppUpdater& updater, std::string_view version) {
  auto tray = updater.tray.lock();
  if (!tray) return;
  const std::string label = updater.hooks.tray_label(version);
  UpdateTraySlot& slot = **tray;
  if (slot.item) {
    if (auto relabelled = slot.menu ? slot.menu->set_text(slot.item, label)
                                    : tl::expected<void, std::string>(tl::unexpect, "no menu");
        !relabelled) {
      log::warn(kLogTarget, "could not relabel the tray's update item", {{"error", relabelled.error()}});
    }
    return;
  }
  if (!slot.menu) return;
  UpdateMenu& menu = *slot.menu;
  const auto failed = [](const std::string& error) {
    log::warn(kLogTarget, "could not add the update item to the tray", {{"error", error}});
  };
  // Item and separator are both created before either is inserted, so a failed creation leaves the
  // menu unchanged.
  auto item = menu.create_item(kUpdateItemId, label, true);
  if (!item) return failed(item.error());
  auto separator = menu.create_separator();
  if (!separator) return failed(separator.error());
  if (auto inserted = menu.insert(*item, slot.position); !inserted) return failed(inserted.error());
  if (auto inserted = menu.insert(*separator, slot.position + 1); !inserted) {
    // Without its separator the item comes out again, so a later try finds the menu as
    // it was and never adds a second item.
    (void)menu.remove(*item);
    return failed(inserted.error());
  }
  // Stored only after both inserts; until then a later call starts afresh.
  slot.item = std::move(*item);
}

}  // namespace orb::gui::updater
