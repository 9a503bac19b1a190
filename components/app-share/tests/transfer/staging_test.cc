/*
 * Checks where outgoing and incoming clipboard data is staged on disk. One function only composes
 * a folder name from a base, a kind and an id. The other makes a fresh folder, missing parents
 * included, writes the given bytes into a fixed-name file there and returns that file's path, or
 * the system's error. The tests work inside a temporary directory of their own.
 */
#include "orb/share/transfer/staging.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/temp_dir.h"

namespace orb::share {
namespace {

TEST(StagingDirName, KindAndIdUnderTheBaseWithoutCreatingIt) {
  const proto::Uuid id{{0x0f, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 0x49, 0x08, 0x87, 0x06, 0x05, 0x04,
                        0x03, 0x02, 0x01, 0x00}};
  orb::test::TempDir dir("wire-staging");
  const auto path = staging_dir_name(dir.path(), "paste", id);
  EXPECT_EQ(path, dir / "veltrino-paste-0f0e0d0c-0b0a-4908-8706-050403020100");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(staging_dir_name("/s", "text", id).native(),
            "/s/veltrino-text-0f0e0d0c-0b0a-4908-8706-050403020100");
}

TEST(ShareTextStagingPath, EachTextGetsAFolderOfItsOwn) {
  orb::test::TempDir dir("wire-staging");
  const std::string text = "hello, other device";
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const auto first = share_text_staging_path(dir / "staging" / "deeper", bytes);
  const auto second = share_text_staging_path(dir / "staging" / "deeper", bytes);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->parent_path(), second->parent_path());
  EXPECT_EQ(first->filename(), ".veltrino-clipboard");
  EXPECT_EQ(first->parent_path().parent_path(), dir / "staging" / "deeper");
  // A prefix match, since the id after it differs from call to call.
  EXPECT_EQ(first->parent_path().filename().native().rfind("veltrino-text-out-", 0), 0u);
  // 18 characters of prefix plus the 36 of a hyphenated UUID, so nothing else follows the id.
  EXPECT_EQ(first->parent_path().filename().native().size(), 18u + 36u);
  std::ifstream in(*first, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

TEST(ShareTextStagingPath, AFolderThatCannotBeMadeIsTheSystemError) {
  orb::test::TempDir dir("wire-staging");
  // The temporary stream closes at the end of this statement. A regular file now stands where the
  // base folder is expected, so making a folder under it fails.
  std::ofstream(dir / "file") << "x";
  const std::uint8_t byte = 1;
  const auto failed = share_text_staging_path(dir / "file", std::span(&byte, 1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Not a directory");
}

}  // namespace
}  // namespace orb::share
