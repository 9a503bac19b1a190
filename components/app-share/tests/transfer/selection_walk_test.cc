/*
 * Checks how the files and folders a user selects become a flat list of files to send. The tests
 * build small trees on disk, expand a selection and compare names, sizes and paths. Links are
 * treated by position: one that was selected directly is followed, one found inside a folder is
 * skipped.
 */
#include "orb/share/transfer/selection_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "support/temp_dir.h"

namespace orb::share {
namespace {

namespace fs = std::filesystem;

// Makes the missing parent folders first, as an output stream creates the file but no folder.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The order in which a folder's entries are read is not fixed, so names are sorted before
// comparing.
std::vector<std::string> sorted_names(const std::vector<SelectedFile>& files) {
  std::vector<std::string> names;
  for (const auto& file : files)
    names.push_back(file.relative_name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ExpandSelection, AFolderYieldsItsRegularFilesUnderItsNameAndSkipsLinks) {
  orb::test::TempDir dir("walk");
  write(dir / "pics/a.jpg", "jpeg");
  write(dir / "pics/sub/b.txt", "text!");
  write(dir / "elsewhere/secret.txt", "secret");
  fs::create_symlink(dir / "elsewhere/secret.txt", dir / "pics/link-to-file");
  fs::create_directory_symlink(dir / "elsewhere", dir / "pics/link-to-folder");
  // A pipe in the folder must be passed over quietly; opening one for reading could block until a
  // writer turns up.
  ASSERT_EQ(::mkfifo((dir / "pics/fifo").c_str(), 0600), 0);

  const fs::path selection[] = {dir / "pics"};
  const auto files = expand_selection_to_files(selection);
  ASSERT_TRUE(files) << files.error().display();
  EXPECT_EQ(sorted_names(*files), (std::vector<std::string>{"pics/a.jpg", "pics/sub/b.txt"}));
  for (const auto& file : *files) {
    // "jpeg" has 4 bytes and "text!" has 5.
    EXPECT_EQ(file.size, file.relative_name == "pics/a.jpg" ? 4u : 5u);
    EXPECT_EQ(file.path, dir / file.relative_name);
  }
}

TEST(ExpandSelection, ASelectedLinkIsFollowedAndFilesKeepTheirOrder) {
  orb::test::TempDir dir("walk");
  write(dir / "one.txt", "1");
  write(dir / "two.txt", "22");
  fs::create_symlink(dir / "two.txt", dir / "alias");
  // The same file twice stays twice, and the link keeps its own name "alias" with the 2 bytes of
  // its target.
  const fs::path selection[] = {dir / "alias", dir / "one.txt", dir / "one.txt"};
  const auto files = expand_selection_to_files(selection);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<SelectedFile>{{dir / "alias", "alias", 2},
                                               {dir / "one.txt", "one.txt", 1},
                                               {dir / "one.txt", "one.txt", 1}}));
}

TEST(ExpandSelection, FailuresNameWhatWasWrong) {
  orb::test::TempDir dir("walk");
  fs::create_directory(dir / "empty");
  write(dir / "file.txt", "x");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::vector<fs::path> selection;
    ShareError expected;
  };
  const Case cases[] = {
      {{dir / "empty"},
       ShareError::protocol("no files to send (the selection contained no regular files)")},
      {{dir / "missing"},
       ShareError::invalid_path((dir / "missing").string() + ": No such file or directory")},
      {{dir / "fifo"},
       ShareError::invalid_path((dir / "fifo").string() + " is neither a file nor a directory")},
  };
  for (const auto& c : cases) {
    const auto files = expand_selection_to_files(c.selection);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().display(), c.expected.display());
  }
  // An empty folder is an error only if the whole selection yields no file.
  const fs::path empty_and_file[] = {dir / "empty", dir / "file.txt"};
  const auto one = expand_selection_to_files(empty_and_file);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

}  // namespace
}  // namespace orb::share
