#include "orb/share/core/display_names.h"

#include <gtest/gtest.h>

namespace orb::share {
namespace {

TEST(HexEncodeKey32, TheFirstEightBytesInLowerCaseHex) {
  std::array<std::uint8_t, 32> key{};
  const std::uint8_t front[] = {0x00, 0x1f, 0xa0, 0xff, 0x0a, 0xb1, 0x7c, 0xde, 0x99};
  std::copy(std::begin(front), std::end(front), key.begin());
  EXPECT_EQ(hex_encode_key32(key), "001fa0ff0ab17cde");
}

TEST(PathDisplayName, TheLastComponentOrTheWholePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/ann/Downloads/report.pdf", "report.pdf"},
      {"photos/2024/", "2024"},
      {"notes.txt", "notes.txt"},
      {"a/.", "a"},
      {"/", "/"},
      {"..", ".."},
      {"a/..", "a/.."},
      {"", ""},
      {"dir/caf\xC3\xA9", "caf\xC3\xA9"},
      {"dir/bad\xFF"
       "name",
       "bad\xEF\xBF\xBD"
       "name"},
  };
  for (const auto& [path, name] : cases)
    EXPECT_EQ(path_display_name(path), name) << path;
}

}  // namespace
}  // namespace orb::share
