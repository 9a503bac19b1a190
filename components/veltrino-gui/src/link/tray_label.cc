/*
 * Builds the tray's update entry, translated for the environment's locale and with the version
 * filled in.
 */
#include "orb/gui/link/tray_label.h"

#include "orb/gui/link/locale_env.h"
#include "orb/i18n/i18n.h"
#include "orb/i18n/language.h"

namespace orb::gui::link {

std::string update_tray_label(std::string_view version, const proto::EnvironmentLookup& lookup) {
  const auto locale = gui_locale_from_env(lookup);
  // The view passed on points into `locale`, which must stay alive during the call.
  const i18n::Language language =
      i18n::select_language(std::nullopt, locale ? std::optional<std::string_view>(*locale) : std::nullopt);
  return i18n::i18n_translate(language, "update.trayItem", {i18n::MessageArg::text("version", std::string(version))});
}

}  // namespace orb::gui::link
