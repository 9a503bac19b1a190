// The notification-area menu, served over the bus at /MenuBar: a disabled title that
// names the computer, a submenu choosing who may see this device (three check items),
// "open" and "quit". A chosen entry reaches the program by its text id ("vis_everyone",
// "vis_contacts", "vis_none", "open", "quit"). Everything runs on the main loop.
#pragma once

#include <functional>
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

class TrayMenu {
 public:
  using Chosen = std::function<void(std::string_view id)>;
  TrayMenu(const TrayMenuTexts& texts, Chosen chosen);
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  struct Activated;

 private:
  DbusmenuMenuitem* item(const std::string& id, const std::string& label, DbusmenuMenuitem* parent);
  void separator(DbusmenuMenuitem* parent);

  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  std::map<std::string, DbusmenuMenuitem*> items_;
  Chosen chosen_;
};

}  // namespace orb::gui::tray
