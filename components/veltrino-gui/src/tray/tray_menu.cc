#include "orb/gui/tray/tray_menu.h"

#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <climits>
#include <future>

#include "orb/gui/windows/shell.h"

#include "orb/i18n/i18n.h"

namespace orb::gui::tray {

TrayMenuTexts tray_menu_texts(std::string_view host_name, i18n::Language language) {
  return {"Veltrino \u2014 " + std::string(host_name),
          i18n::i18n_text(language, "tray.share.visibleTo"),
          "\U0001F30D " + i18n::i18n_text(language, "visibility.everyone.label"),
          "\U0001F465 " + i18n::i18n_text(language, "visibility.contactsOnly.label"),
          "\U0001F6AB " + i18n::i18n_text(language, "visibility.none.label"),
          i18n::i18n_text(language, "tray.share.open"),
          i18n::i18n_text(language, "tray.share.quit")};
}

std::string menu_label(std::string_view text) {
  std::string label;
  for (const char c : text) {
    label += c;
    if (c == '_') label += '_';
  }
  return label;
}

std::string tray_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  gchar* valid = g_utf8_make_valid(name, -1);
  std::string text = valid;
  g_free(valid);
  return text;
}

struct TrayMenu::Activated {
  TrayMenu* menu;
  std::string id;
  static void on(DbusmenuMenuitem*, guint, gpointer data) {
    auto* activated = static_cast<Activated*>(data);
    if (activated->menu->chosen_) activated->menu->chosen_(activated->id);
  }
};

DbusmenuMenuitem* TrayMenu::item(const std::string& id, const std::string& label, DbusmenuMenuitem* parent) {
  DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
  dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(label).c_str());
  g_signal_connect_data(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&Activated::on),
                        new Activated{this, id}, [](gpointer data, GClosure*) { delete static_cast<Activated*>(data); },
                        GConnectFlags(0));
  dbusmenu_menuitem_child_append(parent, entry);
  items_[id] = entry;
  g_object_unref(entry);
  return entry;
}

void TrayMenu::separator(DbusmenuMenuitem* parent) {
  DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
  dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
  dbusmenu_menuitem_child_append(parent, entry);
  g_object_unref(entry);
}

TrayMenu::TrayMenu(const TrayMenuTexts& texts, Chosen chosen) : chosen_(std::move(chosen)) {
  root_ = dbusmenu_menuitem_new();
  DbusmenuMenuitem* title = item("title", texts.title, root_);
  dbusmenu_menuitem_property_set_bool(title, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
  separator(root_);
  DbusmenuMenuitem* visibility = item("visibility", texts.visible_to, root_);
  dbusmenu_menuitem_property_set(visibility, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                 DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
  for (const auto& [id, label] : {std::pair{"vis_everyone", &texts.everyone}, std::pair{"vis_contacts", &texts.contacts},
                                  std::pair{"vis_none", &texts.none}}) {
    DbusmenuMenuitem* check = item(id, *label, visibility);
    dbusmenu_menuitem_property_set(check, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
    dbusmenu_menuitem_property_set_int(check, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  }
  separator(root_);
  item("open", texts.open, root_);
  separator(root_);
  item("quit", texts.quit, root_);
  server_ = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(server_, root_);
}

bool TrayMenu::on_main_loop(std::function<void()> change) {
  if (g_main_context_is_owner(g_main_context_default())) {
    change();
    return true;
  }
  if (!alive_->load()) return false;
  auto done = std::make_shared<std::promise<bool>>();
  auto future = done->get_future();
  windows::Shell::post([alive = alive_, done, change = std::move(change)] {
    const bool run = alive->load();
    if (run) change();
    done->set_value(run);
  });
  while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (!alive_->load()) return false;
  }
  return future.get();
}

namespace {

TrayMenu::Entry held_entry(DbusmenuMenuitem* entry) {
  return TrayMenu::Entry(entry, [](DbusmenuMenuitem* held) { g_object_unref(held); });
}

}  // namespace

TrayMenu::Entry TrayMenu::new_item(const std::string& id, const std::string& label, bool enabled) {
  Entry made;
  on_main_loop([&] {
    DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(label).c_str());
    dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, enabled ? TRUE : FALSE);
    g_signal_connect_data(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&Activated::on),
                          new Activated{this, id},
                          [](gpointer data, GClosure*) { delete static_cast<Activated*>(data); }, GConnectFlags(0));
    items_[id] = entry;
    made = held_entry(entry);
  });
  return made;
}

TrayMenu::Entry TrayMenu::new_separator() {
  Entry made;
  on_main_loop([&] {
    DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    made = held_entry(entry);
  });
  return made;
}

bool TrayMenu::insert_entry(const Entry& entry, std::size_t position) {
  bool inserted = false;
  on_main_loop([&] {
    const guint count = g_list_length(dbusmenu_menuitem_get_children(root_));
    if (position > count) return;
    inserted = dbusmenu_menuitem_child_add_position(root_, entry.get(), static_cast<guint>(position)) == TRUE;
  });
  return inserted;
}

bool TrayMenu::remove_entry(const Entry& entry) {
  bool removed = false;
  on_main_loop([&] { removed = dbusmenu_menuitem_child_delete(root_, entry.get()) == TRUE; });
  return removed;
}

bool TrayMenu::set_entry_label(const Entry& entry, const std::string& label) {
  bool set = false;
  on_main_loop([&] {
    set = dbusmenu_menuitem_property_set(entry.get(), DBUSMENU_MENUITEM_PROP_LABEL, menu_label(label).c_str()) == TRUE;
  });
  return set;
}

void TrayMenu::relabel(const TrayMenuTexts& texts) {
  on_main_loop([this, texts] {
    for (const auto& [id, text] : {std::pair{"visibility", &texts.visible_to}, std::pair{"vis_everyone", &texts.everyone},
                                   std::pair{"vis_contacts", &texts.contacts}, std::pair{"vis_none", &texts.none},
                                   std::pair{"open", &texts.open}, std::pair{"quit", &texts.quit}}) {
      auto found = items_.find(id);
      if (found == items_.end()) continue;
      const std::string label = menu_label(*text);
      // An unchanged label is left alone: every change is a signal to the panel.
      const char* current = dbusmenu_menuitem_property_get(found->second, DBUSMENU_MENUITEM_PROP_LABEL);
      if (current && label == current) continue;
      dbusmenu_menuitem_property_set(found->second, DBUSMENU_MENUITEM_PROP_LABEL, label.c_str());
    }
  });
}

void TrayMenu::set_visibility_checks(std::string_view visibility) {
  on_main_loop([this, visibility = std::string(visibility)] {
    for (const auto& [id, mode] : {std::pair{"vis_everyone", "everyone"}, std::pair{"vis_contacts", "contacts_only"},
                                   std::pair{"vis_none", "none"}}) {
      auto found = items_.find(id);
      if (found == items_.end()) continue;
      const int state = visibility == mode ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                           : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED;
      if (dbusmenu_menuitem_property_get_int(found->second, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE) == state) continue;
      dbusmenu_menuitem_property_set_int(found->second, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE, state);
    }
  });
}

TrayMenu::~TrayMenu() {
  alive_->store(false);
  for (auto& [id, entry] : items_) g_signal_handlers_disconnect_matched(entry, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                                                        reinterpret_cast<gpointer>(&Activated::on), nullptr);
  if (server_) g_object_unref(server_);
  if (root_) g_object_unref(root_);
}

}  // namespace orb::gui::tray
