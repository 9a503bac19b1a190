/*
 * Builds the text of the menu entries for Nautilus and Dolphin, quoting the program path and label
 * for the format they land in.
 */
#include "orb/gui/file_manager/entry_text.h"


namespace orb::gui::file_manager {

std::string shell_single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A quote can't be escaped inside single quotes, so it closes them, adds an escaped quote
      // and reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string nautilus_script_text(std::string_view program) {
  // The marker must stay on line two, where our_scripts looks for it.
  return "#!/bin/sh\n" + std::string(kScriptMarker) + "\nexec " + shell_single_quoted(program) +
         " --send \"$@\"\n";
}

std::string dolphin_service_menu_text(std::string_view program, std::string_view label) {
  return "[Desktop Entry]\n"
         "Type=Service\n"
         "MimeType=application/octet-stream;inode/directory;\n"
         "Actions=" + std::string(kServiceMenuAction) + ";\n"
         "X-KDE-Priority=TopLevel\n"
         "\n"
         "[Desktop Action " + std::string(kServiceMenuAction) + "]\n"
         "Name=" + desktop_string_value(label) + "\n"
         "Icon=veltrino\n"
         "Exec=" + desktop_string_value(desktop_exec_argument(program) + " --send %F") + "\n";
}

}  // namespace orb::gui::file_manager
