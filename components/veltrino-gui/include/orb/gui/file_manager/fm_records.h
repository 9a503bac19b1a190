// What the file-manager commands hand the page: which file manager an entry is for, the
// state of each entry, the report of all of them and the failures of the integration.
// The report's JSON form is fixed member by member, because the page reads it by these
// names; an error reaches the page only as its display text.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace orb::gui::file_manager {

enum class FileManagerKind { Nautilus, Dolphin, Thunar, Finder, Explorer };

// "nautilus", "dolphin", "thunar", "finder", "explorer".
std::string_view file_manager_kind_name(FileManagerKind kind);
// The name with its first letter capitalised, as log lines name the file manager.
std::string file_manager_kind_title(FileManagerKind kind);

// The kind of that exact name, or none.
std::optional<FileManagerKind> file_manager_kind_named(std::string_view name);
inline constexpr FileManagerKind kAllFileManagerKinds[] = {FileManagerKind::Nautilus, FileManagerKind::Dolphin,
                                                          FileManagerKind::Thunar, FileManagerKind::Finder,
                                                          FileManagerKind::Explorer};

enum class FileManagerScope { User, System };

struct FileManagerState {
  enum class Case { Installed, NotInstalled, NeedsPackage };
  Case state = Case::NotInstalled;
  FileManagerScope scope = FileManagerScope::User;  // installed only
  std::string package;                              // needs_package only

  static FileManagerState installed(FileManagerScope scope) { return {Case::Installed, scope, {}}; }
  static FileManagerState not_installed() { return {}; }
  static FileManagerState needs_package(std::string package) {
    return {Case::NeedsPackage, FileManagerScope::User, std::move(package)};
  }
  friend bool operator==(const FileManagerState&, const FileManagerState&) = default;
};

struct FileManagerStatus {
  FileManagerKind kind = FileManagerKind::Nautilus;
  FileManagerState state;
  bool can_install = false;
  bool can_remove = false;
  bool running = false;
  std::optional<std::string> variant;
  friend bool operator==(const FileManagerStatus&, const FileManagerStatus&) = default;
};

struct FileManagerReport {
  std::optional<FileManagerKind> primary;
  std::vector<FileManagerStatus> managers;
  friend bool operator==(const FileManagerReport&, const FileManagerReport&) = default;
};

// The report as compact JSON, members in their fixed order.
std::string serialize_file_manager_report(const FileManagerReport& report);
nlohmann::ordered_json file_manager_report_json(const FileManagerReport& report);

struct FileManagerError {
  enum class Kind { File, Unsupported, PackageOwned, Other, MoveToApplications, Registry };
  Kind kind = Kind::Other;
  // The I/O error's text for File, the carried text for Other and Registry.
  std::string detail;

  static FileManagerError file(std::string io_error) { return {Kind::File, std::move(io_error)}; }
  static FileManagerError unsupported() { return {Kind::Unsupported, {}}; }
  static FileManagerError package_owned() { return {Kind::PackageOwned, {}}; }
  static FileManagerError other(std::string text) { return {Kind::Other, std::move(text)}; }
  friend bool operator==(const FileManagerError&, const FileManagerError&) = default;
};

std::string file_manager_error_message(const FileManagerError& error);

template <class T>
using FmResult = tl::expected<T, FileManagerError>;

}  // namespace orb::gui::file_manager
