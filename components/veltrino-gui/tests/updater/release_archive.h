// tar.zst archives made in memory by libarchive's writer, entry by entry, so a test can
// put in what a release should never hold (absolute paths, "..", links, odd modes).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orb::gui::updater {

struct ArchiveEntry {
  std::string name;
  std::string content = "";
  unsigned mode = 0644;
  unsigned type = AE_IFREG;
  std::string link = "";  // for AE_IFLNK; a hard link when `hard_link`
  bool hard_link = false;
};

inline std::string tar_zst(const std::vector<ArchiveEntry>& entries) {
  archive* writer = archive_write_new();
  archive_write_add_filter_zstd(writer);
  archive_write_set_format_pax_restricted(writer);
  std::size_t room = 65536;
  for (const auto& each : entries) room += 4096 + each.content.size() * 2;
  std::string out(room, '\0');
  std::size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(writer, out.data(), out.size(), &used), ARCHIVE_OK);
  for (const auto& each : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, each.name.c_str());
    archive_entry_set_filetype(entry, each.type);
    archive_entry_set_perm(entry, each.mode);
    if (each.hard_link) {
      archive_entry_set_hardlink(entry, each.link.c_str());
    } else if (each.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, each.link.c_str());
    }
    if (each.type == AE_IFREG && !each.hard_link) archive_entry_set_size(entry, static_cast<la_int64_t>(each.content.size()));
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
    if (!each.content.empty()) archive_write_data(writer, each.content.data(), each.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  out.resize(used);
  return out;
}

// The four programs of a release, `marker` in each.
inline std::vector<ArchiveEntry> release_entries(const std::string& marker) {
  return {{"veltrino", "#!/bin/sh\necho " + marker + "\n", 0755},
          {"orb-daemon", "daemon " + marker, 0755},
          {"veltrino-cli", "cli " + marker, 0755},
          {"libveltrino-fm.so", "fm " + marker, 0644}};
}

}  // namespace orb::gui::updater
