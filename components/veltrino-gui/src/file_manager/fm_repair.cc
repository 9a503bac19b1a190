/*
 * Brings entries already on disk in line with the current environment. fm_repair_entries reads
 * each kind through read_entry, skips those without an entry, and rewrites one that names another
 * program, lacks --send or has the wrong mode. The first error ends the run, with earlier repairs
 * kept.
 */
#include "orb/gui/file_manager/fm_repair.h"

#include "orb/gui/file_manager/fm_entries.h"
#include "orb/log/log.h"

namespace orb::gui::file_manager {
namespace {

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

void repaired(FileManagerKind kind, std::string_view action) {
  log::info(kRepairLogTarget, "file-manager entry repaired",
            {{"manager", file_manager_kind_title(kind)}, {"action", action}});
}

}  // namespace

// Compares text without asking the file system: /opt/a/ equals /opt/a, but a symbolic link differs
// from its target.
bool fm_paths_equal(std::string_view a, std::string_view b) {
  return without_trailing_slashes(a) == without_trailing_slashes(b);
}

FmResult<void> fm_repair_entries(const FmEnvironment& env, std::string_view fallback_label) {
  const std::optional<std::string> stored = read_label_file(env);
  for (FileManagerKind kind : {FileManagerKind::Nautilus, FileManagerKind::Dolphin, FileManagerKind::Thunar}) {
    auto entry = read_entry(env, kind);
    if (!entry) return tl::unexpected(entry.error());
    if (!*entry) continue;
    const EntryOnDisk& found = **entry;
    if (kind == FileManagerKind::Nautilus && nautilus_module_present(env)) {
      // The script goes as it would without the module; the module itself stays.
      FmEnvironment scripts_only = env;
      // Without this, remove_entry would see the module and refuse.
      scripts_only.extension_dir.reset();
      if (auto removed = remove_entry(scripts_only, kind); !removed) return removed;
      repaired(kind, "upgrade_to_top_level");
      continue;
    }
    const bool stale = !found.program || !fm_paths_equal(found.program->string(), env.program.string()) ||
                       !found.has_send || !found.mode_ok;
    if (!stale) continue;
    // The stored label wins, then the one on the entry, then the fallback.
    std::string label = stored && !stored->empty() ? *stored
                        : !found.label.empty()      ? found.label
                                                    : std::string(fallback_label);
    // For Nautilus the label becomes a file name.
    if (kind == FileManagerKind::Nautilus) label = safe_entry_label(label, fallback_label);
    if (auto written = install_entry(env, kind, label); !written) return written;
    repaired(kind, "rewrite_stale_path");
  }
  return {};
}

}  // namespace orb::gui::file_manager
