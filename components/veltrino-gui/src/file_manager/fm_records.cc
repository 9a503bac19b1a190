/*
 * Turns the file-manager records into text: kind names, titles, the JSON report and error
 * messages. file_manager_kind_name is the base for the others, as titles, name lookup and the JSON
 * all use its lower-case names, so changing one changes the report's format too.
 */
#include "orb/gui/file_manager/fm_records.h"

namespace orb::gui::file_manager {

std::string_view file_manager_kind_name(FileManagerKind kind) {
  switch (kind) {
    case FileManagerKind::Nautilus:
      return "nautilus";
    case FileManagerKind::Dolphin:
      return "dolphin";
    case FileManagerKind::Thunar:
      return "thunar";
    case FileManagerKind::Finder:
      return "finder";
    case FileManagerKind::Explorer:
      // Leaves the switch for the return below, which gives the function a value on every path.
      break;
  }
  return "explorer";
}

std::string file_manager_kind_title(FileManagerKind kind) {
  std::string title(file_manager_kind_name(kind));
  // Works because the names start with a lower-case ASCII letter: 'n' is 13 past 'a', and 13 past
  // 'A' is 'N'.
  title[0] = static_cast<char>(title[0] - 'a' + 'A');
  return title;
}

// The match is exact and case-sensitive, so "nautilus" is found but the title "Nautilus" gives
// none.
std::optional<FileManagerKind> file_manager_kind_named(std::string_view name) {
  for (FileManagerKind kind : kAllFileManagerKinds) {
    if (file_manager_kind_name(kind) == name) return kind;
  }
  return std::nullopt;
}

namespace {

// scope is written for an installed state and package for needs_package, so a reader must check
// state before using either.
nlohmann::ordered_json state_json(const FileManagerState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  switch (state.state) {
    case FileManagerState::Case::Installed:
      out["state"] = "installed";
      out["scope"] = state.scope == FileManagerScope::User ? "user" : "system";
      break;
    case FileManagerState::Case::NotInstalled:
      out["state"] = "not_installed";
      break;
    case FileManagerState::Case::NeedsPackage:
      out["state"] = "needs_package";
      out["package"] = state.package;
      break;
  }
  return out;
}

}  // namespace

nlohmann::ordered_json file_manager_report_json(const FileManagerReport& report) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // An absent primary is written as null, so the key is present either way; variant below works
  // alike.
  out["primary"] = report.primary ? nlohmann::ordered_json(file_manager_kind_name(*report.primary)) : nullptr;
  out["managers"] = nlohmann::ordered_json::array();
  for (const FileManagerStatus& status : report.managers) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["kind"] = file_manager_kind_name(status.kind);
    entry["state"] = state_json(status.state);
    entry["can_install"] = status.can_install;
    entry["can_remove"] = status.can_remove;
    entry["running"] = status.running;
    entry["variant"] = status.variant ? nlohmann::ordered_json(*status.variant) : nullptr;
    out["managers"].push_back(std::move(entry));
  }
  return out;
}

std::string serialize_file_manager_report(const FileManagerReport& report) {
  // Invalid UTF-8 in a string is replaced, where the default handler would throw. The indent of -1
  // keeps the output on one line.
  return file_manager_report_json(report).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string file_manager_error_message(const FileManagerError& error) {
  switch (error.kind) {
    case FileManagerError::Kind::File:
      return "file error: " + error.detail;
    case FileManagerError::Kind::Unsupported:
      return "this file manager is not supported here";
    case FileManagerError::Kind::PackageOwned:
      return "installed with the Veltrino package; it is removed when the app is uninstalled";
    case FileManagerError::Kind::Other:
      return error.detail;
    case FileManagerError::Kind::MoveToApplications:
      // This is a fixed token, not a sentence like the other messages.
      return "move-to-applications";
    case FileManagerError::Kind::Registry:
      break;
  }
  return "registry error: " + error.detail;
}

}  // namespace orb::gui::file_manager
