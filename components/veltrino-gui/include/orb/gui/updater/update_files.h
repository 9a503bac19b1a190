// Installing a verified release on disk. A copy that can update itself lives as
// <root>/versions/<version>/ (veltrino, orb-daemon, veltrino-cli, libveltrino-fm.so) with
// <root>/current a link to versions/<version>. The archive (tar.zst, from memory) is
// unpacked into versions/.<version>.partial-XXXXXX: regular files and folders only, at
// relative paths without "..", modes 0755 or 0644, and a top-level executable veltrino.
// Everything is synced, the folder renamed to versions/<version>, and a current.new
// link renamed over current, so current always names a whole version. Versions other
// than the new and the running one are removed afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace orb::gui::updater {

struct InstallLayout {
  std::filesystem::path root;
  std::filesystem::path running_folder;  // <root>/versions/<running version>
};

// From the running program's own file; "this copy of Veltrino cannot update itself:
// {folder} is not in a versions folder" when it does not lie in one.
tl::expected<InstallLayout, std::string> install_layout_of(const std::filesystem::path& own_executable);

// Unpacks `archive` into the empty folder `into`; failures read "update archive: {reason}".
// Nothing is ever written outside `into`.
tl::expected<void, std::string> unpack_update_archive(std::string_view archive, const std::filesystem::path& into);

// Unpacks and switches current to the new version; gives the new version's folder.
tl::expected<std::filesystem::path, std::string> install_update_files(const InstallLayout& layout,
                                                                      const std::string& version,
                                                                      std::string_view archive);
// Points current at `folder` again (after a restart that failed).
tl::expected<void, std::string> switch_current(const InstallLayout& layout, const std::filesystem::path& folder);
// Removes every version folder but these two, and left-over partial folders.
void remove_other_versions(const InstallLayout& layout, const std::filesystem::path& keep);

}  // namespace orb::gui::updater
