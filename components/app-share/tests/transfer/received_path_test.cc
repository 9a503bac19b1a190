/*
 * Checks how a path named by the peer is turned into one below the save folder: it is split at
 * slashes, segments that are empty, dots or hold a zero byte are dropped, and "unnamed" stands in
 * when none is left.
 */
#include "orb/share/transfer/received_path.h"

#include <gtest/gtest.h>

#include <string>

namespace orb::share {
namespace {

struct JoinCase {
  // A std::string keeps a zero byte inside the text; the length 10 passed for that case counts
  // "bad", the zero, "seg", the slash and "ok".
  std::string relative;
  std::string expected;
};

TEST(JoinReceivedPath, EveryRelativePathLandsBelowTheSaveFolder) {
  const JoinCase cases[] = {
      {"a/../b/./c", "/save/a/b/c"},
      {"../../x", "/save/x"},
      {"", "/save/unnamed"},
      {"/", "/save/unnamed"},
      {"..", "/save/unnamed"},
      {"./.", "/save/unnamed"},
      {"/x", "/save/x"},
      {"/etc/passwd", "/save/etc/passwd"},
      {"//a///b//", "/save/a/b"},
      {"pics/sub/b.txt", "/save/pics/sub/b.txt"},
      {"a\\..\\b", "/save/a\\..\\b"},
      {"C:\\Windows\\x", "/save/C:\\Windows\\x"},
      {std::string("bad\0seg/ok", 10), "/save/ok"},
      {"...", "/save/..."},
      {".hidden", "/save/.hidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_received_path("/save", c.relative).string(), c.expected) << c.relative;
  }
}

TEST(JoinReceivedPath, EachKeptSegmentIsOneComponent) {
  const auto joined = join_received_path("/save", "a/../b\\c/d");
  EXPECT_EQ(std::distance(joined.begin(), joined.end()), 5);  // "/", "save", "a", "b\c", "d"
  EXPECT_EQ(received_path_segments("a/../b\\c/d"), (std::vector<std::string>{"a", "b\\c", "d"}));
}

}  // namespace
}  // namespace orb::share
