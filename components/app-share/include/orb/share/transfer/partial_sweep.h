// Partials that no transfer can resume any more: a receive that ended for good (a
// cancelled batch) or a service that stopped before a file's first checkpoint leaves a
// hidden partial (".veltrino-....part") that nothing will ever open again. They are
// removed; a partial that a checkpoint row names (a later offer of the same file resumes
// it) or that a running receive holds (its lock is taken) is never touched.
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>

namespace orb::share {

// Removes the partial at `path` unless a running receive holds its lock or it is not a
// plain file; whether it was removed (a missing file counts as not removed).
bool receive_remove_unheld_partial(const std::filesystem::path& path);

// Removes every partial below `save_dir` (links are never followed) whose path is not in
// `kept` and that no running receive holds; gives how many went. Paths compare after
// weakly_canonical, so a save folder named through a link still matches its rows.
std::size_t receive_remove_orphan_partials(const std::filesystem::path& save_dir,
                                           const std::set<std::filesystem::path>& kept);

}  // namespace orb::share
