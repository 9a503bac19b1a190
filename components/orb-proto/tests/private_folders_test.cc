#include "orb/proto/private_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace fs = std::filesystem;

namespace orb::proto {
namespace {

mode_t mode_of(const fs::path& path) {
  struct stat metadata {};
  EXPECT_EQ(::lstat(path.c_str(), &metadata), 0) << path;
  return metadata.st_mode & 07777;
}

// A fresh folder of mode 0755 and the umask most users run with, both put back after.
class PrivateFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("private-folders-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directory(root_);
    fs::permissions(root_, fs::perms(0755));
    saved_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(saved_umask_);
    fs::remove_all(root_);
  }
  fs::path root_;
  mode_t saved_umask_ = 0;
};

TEST_F(PrivateFoldersTest, EveryFolderMadeIsOwnerOnlyAndExistingOnesAreLeftAlone) {
  ASSERT_EQ(make_private_folders(root_ / "a" / "b" / "c"), 0);
  for (const auto& made : {root_ / "a", root_ / "a" / "b", root_ / "a" / "b" / "c"}) {
    EXPECT_EQ(mode_of(made), 0700u) << made;
  }
  EXPECT_EQ(mode_of(root_), 0755u);
  EXPECT_EQ(make_private_folders(root_ / "a" / "b"), 0) << "an existing folder is no failure";
}

TEST_F(PrivateFoldersTest, SomethingOtherThanAFolderInTheWayFails) {
  std::ofstream(root_ / "file") << "x";
  const struct {
    fs::path path;
    int error;
  } cases[] = {
      {root_ / "file", EEXIST},
      {root_ / "file" / "below", ENOTDIR},
  };
  for (const auto& c : cases)
    EXPECT_EQ(make_private_folders(c.path), c.error) << c.path;
}

TEST_F(PrivateFoldersTest, ANewFileIsOwnerOnlyAndATakenNameIsLeftAsItIs) {
  ASSERT_EQ(create_private_file(root_ / "new.db"), 0);
  EXPECT_EQ(mode_of(root_ / "new.db"), 0600u);
  EXPECT_EQ(fs::file_size(root_ / "new.db"), 0u);

  std::ofstream(root_ / "old.db") << "rows";
  fs::permissions(root_ / "old.db", fs::perms(0644));
  ASSERT_EQ(create_private_file(root_ / "old.db"), 0);
  EXPECT_EQ(mode_of(root_ / "old.db"), 0644u);
  EXPECT_EQ(fs::file_size(root_ / "old.db"), 4u);

  // A link in its place is not followed: nothing appears where it points.
  fs::create_symlink(root_ / "elsewhere.db", root_ / "link.db");
  ASSERT_EQ(create_private_file(root_ / "link.db"), 0);
  EXPECT_FALSE(fs::exists(root_ / "elsewhere.db"));

  EXPECT_EQ(create_private_file(root_ / "missing" / "x.db"), ENOENT);
}

}  // namespace
}  // namespace orb::proto
