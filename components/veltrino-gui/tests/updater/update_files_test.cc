/*
 * Checks how a release archive becomes a version folder on disk. install_layout_of derives the
 * install root from the program's path, install_update_files unpacks an archive under versions and
 * switches the current link to it, and remove_other_versions clears away the rest. The tests run
 * them on a temporary tree built by InstallRoot and then look at modes, link targets and folder
 * contents. A refused archive must leave that tree as it was.
 */
#include "orb/gui/updater/update_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "release_archive.h"
#include "support/temp_dir.h"

namespace orb::gui::updater {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison of the text.
std::string read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// lstat does not follow links, so a symbolic link would report its own mode. The mask keeps the
// permission bits with setuid, setgid and sticky, so an unwanted special bit fails the comparison
// too.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// <root>/versions/0.1.5 with its programs and current pointing at it.
struct InstallRoot {
  InstallRoot() {
    fs::create_directories(dir / "versions" / "0.1.5");
    for (const char* name : {"veltrino", "orb-daemon", "veltrino-cli", "libveltrino-fm.so"}) {
      std::ofstream(dir / "versions" / "0.1.5" / name) << "0.1.5";
    }
    // The target is relative to the root, and current() returns it unresolved; the tests compare
    // it as the text versions/0.1.5.
    fs::create_directory_symlink("versions/0.1.5", dir / "current");
  }
  // Dereferences the result unchecked, which holds because the path has the versions/0.1.5 form
  // that install_layout_of accepts.
  InstallLayout layout() const { return *install_layout_of(dir / "versions" / "0.1.5" / "veltrino"); }
  fs::path current() const { return fs::read_symlink(dir / "current"); }

  test::TempDir dir{"vt-root"};
};

TEST(UpdateFiles, OnlyAProgramInAVersionsFolderCanUpdateItself) {
  const InstallRoot root;
  const auto layout = install_layout_of(root.dir / "versions" / "0.1.5" / "veltrino");
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(layout->root, root.dir.path());
  EXPECT_EQ(layout->running_folder, root.dir / "versions" / "0.1.5");
  // The last path does lie below versions, but "latest" is not a version, so the folder's name is
  // checked as well as its parent's.
  for (const fs::path& program : {fs::path("/usr/bin/veltrino"), root.dir / "build" / "bin" / "veltrino",
                                  root.dir / "versions" / "latest" / "veltrino"}) {
    SCOPED_TRACE(program);
    const auto refused = install_layout_of(program);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "this copy of Veltrino cannot update itself: " + program.parent_path().string() +
                                   " is not in a versions folder");
  }
}

TEST(UpdateFiles, AReleaseIsUnpackedWithPlainModesAndCurrentSwitched) {
  InstallRoot root;
  // The added entries carry modes that must not survive. The folder goes from 0700 to 0755, the
  // notes from 0600 to 0644, and the helper, executable for its owner, from 0700 to 0755. The
  // leading "./" must not change where the notes land.
  auto entries = release_entries("0.1.6");
  entries.push_back({"share", "", 0700, AE_IFDIR});
  entries.push_back({"./share/notes.txt", "notes", 0600});
  entries.push_back({"share/helper", "x", 0700});
  const auto folder = install_update_files(root.layout(), "0.1.6", tar_zst(entries));
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, root.dir / "versions" / "0.1.6");
  EXPECT_EQ(root.current(), fs::path("versions/0.1.6"));
  EXPECT_EQ(read(root.dir / "current" / "orb-daemon"), "daemon 0.1.6");
  EXPECT_EQ(mode_of(*folder / "veltrino"), 0755u);
  EXPECT_EQ(mode_of(*folder / "libveltrino-fm.so"), 0644u);
  EXPECT_EQ(mode_of(*folder / "share"), 0755u);
  EXPECT_EQ(mode_of(*folder / "share" / "notes.txt"), 0644u);
  EXPECT_EQ(mode_of(*folder / "share" / "helper"), 0755u);
  // A leftover current.new would mean that the switch of the link did not finish.
  EXPECT_FALSE(fs::exists(root.dir / "current.new"));
  // Versions but the new and the running one go, and so does a partial folder left over.
  fs::create_directories(root.dir / "versions" / "0.1.3");
  fs::create_directories(root.dir / "versions" / ".0.1.4.partial-abcdef");
  remove_other_versions(root.layout(), *folder);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root.dir / "versions")) left.push_back(entry.path().filename());
  // A directory iterator gives its entries in no set order, so they are sorted before the
  // comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"0.1.5", "0.1.6"}));
}

// Whatever the archive holds, nothing lands outside the new version's folder, current
// stays where it was, and no partial folder is left.
TEST(UpdateFiles, ABadArchiveIsRefusedWithItsTextAndChangesNothing) {
  // Puts the bad entries after a complete release, so a missing veltrino cannot be the reason for
  // the refusal and the entry itself has to be.
  auto with = [](std::vector<ArchiveEntry> extra) {
    auto entries = release_entries("0.1.6");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return tar_zst(entries);
  };
  struct Case {
    const char* name;
    std::string archive;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no veltrino", tar_zst({{"orb-daemon", "d", 0755}}), "update archive: no executable veltrino at its top"},
      {"veltrino not executable", tar_zst({{"veltrino", "v", 0644}}),
       "update archive: no executable veltrino at its top"},
      {"veltrino only below", tar_zst({{"bin", "", 0755, AE_IFDIR}, {"bin/veltrino", "v", 0755}}),
       "update archive: no executable veltrino at its top"},
      {"an absolute path", with({{"/tmp/h57-escape", "x"}}), "update archive: an absolute path /tmp/h57-escape"},
      {"a climb out", with({{"../escape", "x"}}), "update archive: the path ../escape"},
      {"a climb inside a path", with({{"share/../../escape", "x"}}), "update archive: the path share/../../escape"},
      {"a symbolic link", with({{"link", "", 0777, AE_IFLNK, "/etc"}}),
       "update archive: link is neither a regular file nor a folder"},
      {"a file through a symbolic link", with({{"link", "", 0777, AE_IFLNK, ".."}, {"link/escape", "x"}}),
       "update archive: link is neither a regular file nor a folder"},
      {"a hard link", with({{"copy", "", 0644, AE_IFREG, "veltrino", true}}), "update archive: copy is a hard link"},
      {"a fifo", with({{"pipe", "", 0644, AE_IFIFO}}), "update archive: pipe is neither a regular file nor a folder"},
      {"one name twice", with({{"veltrino", "again", 0755}}), "update archive: cannot create veltrino: File exists"},
      {"no archive", "not an archive at all", "update archive: "},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // A new tree for each case, so nothing left by one archive can hide or cause a failure in the
    // next.
    InstallRoot root;
    const auto folder = install_update_files(root.layout(), "0.1.6", each.archive);
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().starts_with(each.expected)) << folder.error();
    EXPECT_EQ(root.current(), fs::path("versions/0.1.5"));
    EXPECT_EQ(root.dir.entry_names(), (std::vector<std::string>{"current", "versions"}));
    // A climb of one level out of a folder below versions would land here, so this listing catches
    // a stray "escape" as well as a partial folder.
    std::vector<std::string> versions;
    for (const auto& entry : fs::directory_iterator(root.dir / "versions")) versions.push_back(entry.path().filename());
    EXPECT_EQ(versions, std::vector<std::string>{"0.1.5"});
  }
  // The absolute path points outside every temporary tree, so it needs a check of its own.
  EXPECT_FALSE(fs::exists("/tmp/h57-escape"));
}

}  // namespace
}  // namespace orb::gui::updater
