/*
 * Checks that a temporary directory starts empty with mode 0700, follows its owner through a move,
 * and disappears with its contents, while a given parent stays.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace fs = std::filesystem;

namespace orb::test {
namespace {

TEST(TempDir, IsFreshPrivateAndGoesWithEverythingInIt) {
  fs::path kept;
  {
    TempDir first;
    TempDir second;
    EXPECT_NE(first.path(), second.path());
    EXPECT_TRUE(fs::is_empty(first.path()));
    struct stat info {};
    ASSERT_EQ(::stat(first.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    fs::create_directories(first / "a" / "b");
    std::ofstream(first / "a" / "b" / "file") << "content";
    // Without write permission here an unprivileged user cannot delete `b`, so a plain recursive
    // removal would fail.
    fs::permissions(first / "a", fs::perms::owner_read | fs::perms::owner_exec);
    // Copied out so it can be checked once both owners are gone.
    kept = first.path();

    // `moved` is destroyed before `first`, which by then owns nothing.
    TempDir moved = std::move(first);
    EXPECT_EQ(moved.path(), kept);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, UnderAGivenParentIsMadeThereAndGoesAlone) {
  TempDir parent;
  fs::path kept;
  {
    TempDir inner(parent.path(), "bench-data");
    kept = inner.path();
    EXPECT_EQ(inner.path().parent_path(), parent.path());
    EXPECT_TRUE(inner.path().filename().string().starts_with("bench-data-"));
    EXPECT_TRUE(fs::is_empty(inner.path()));
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(parent.path()));
}

}  // namespace
}  // namespace orb::test
