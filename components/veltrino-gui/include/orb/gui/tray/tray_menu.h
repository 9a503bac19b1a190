// The notification-area menu, served over the bus at /MenuBar: a disabled title that
// names the computer, a submenu choosing who may see this device (three check items),
// "open" and "quit". A chosen entry reaches the program by its text id ("vis_everyone",
// "vis_contacts", "vis_none", "open", "quit").
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <string_view>

#include "orb/i18n/language.h"

typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace orb::gui::tray {

inline constexpr const char* kMenuPath = "/MenuBar";

struct TrayMenuTexts {
  std::string title;
  std::string visible_to;
  std::string everyone;
  std::string contacts;
  std::string none;
  std::string open;
  std::string quit;
  friend bool operator==(const TrayMenuTexts&, const TrayMenuTexts&) = default;
};

// The texts in `language`; the title is "Veltrino — " and the host name, untranslated.
TrayMenuTexts tray_menu_texts(std::string_view host_name, i18n::Language language);

// The label as the menu protocol shows it: a "_" marks an access key there, so each is
// doubled.
std::string menu_label(std::string_view text);

// This computer's host name, invalid UTF-8 replaced.
std::string tray_host_name();

// The entries a pass changes. Each call returns once the change is made.
class TrayMenuEntries {
 public:
  virtual ~TrayMenuEntries() = default;
  // Every entry but the title.
  virtual void relabel(const TrayMenuTexts& texts) = 0;
  // "everyone", "contacts_only" or "none" checks that entry alone; any other text
  // (an empty one among them) leaves all three unchecked.
  virtual void set_visibility_checks(std::string_view visibility) = 0;
};

// Served on the main loop. Relabelling and check marks may be asked from any thread:
// a caller off the main loop waits until the change is made (or the menu is gone).
class TrayMenu final : public TrayMenuEntries {
 public:
  using Chosen = std::function<void(std::string_view id)>;
  TrayMenu(const TrayMenuTexts& texts, Chosen chosen);
  ~TrayMenu() override;
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  void relabel(const TrayMenuTexts& texts) override;
  void set_visibility_checks(std::string_view visibility) override;
  // Entries added later at the menu's top level (the updater's item). Each call is made
  // on the main loop and waited for; false when it could not be made there.
  using Entry = std::shared_ptr<DbusmenuMenuitem>;
  Entry new_item(const std::string& id, const std::string& label, bool enabled);
  Entry new_separator();
  bool insert_entry(const Entry& entry, std::size_t position);
  bool remove_entry(const Entry& entry);
  bool set_entry_label(const Entry& entry, const std::string& label);

  // From here on changes asked from elsewhere are dropped and nobody waits for one: the
  // main loop is ending.
  void detach() { alive_->store(false); }

  struct Activated;

 private:
  // `change` on the main loop, waited for when called from elsewhere.
  // False when the main loop did not run it (the menu is going).
  bool on_main_loop(std::function<void()> change);
  DbusmenuMenuitem* item(const std::string& id, const std::string& label, DbusmenuMenuitem* parent);
  void separator(DbusmenuMenuitem* parent);

  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  std::map<std::string, DbusmenuMenuitem*> items_;
  Chosen chosen_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace orb::gui::tray
