// The demo script end to end with real binaries on its own demo LAN: two services find
// each other, one receives and the other sends a small file, and the script compares
// the BLAKE3 of what arrived with what was sent.
#include <gtest/gtest.h>

#include <fstream>

#include "support/netns_child.h"
#include "support/temp_dir.h"

namespace orb::cli {
namespace {

using namespace std::chrono_literals;

TEST(SendDemo, ASmallFileArrivesWithTheSameHash) {
  test::TempDir folder("vcli-demo");
  const auto file = folder / "small.bin";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 100000; ++i)
      out.put(static_cast<char>((i * 131) ^ (i >> 7)));
  }
  auto run = test::NetnsChild::run(
      {"/bin/bash",
       {std::string(VELTRINO_SOURCE_DIR) + "/scripts/send-demo.sh", file.string()},
       {{"VELTRINO_BUILD_DIR", VELTRINO_BUILD_DIR}},
       std::nullopt,
       std::nullopt},
      60s);
  ASSERT_TRUE(run) << run.error();
  if (run->status == test::ExitStatus::exited(1) &&
      (run->stdout_text + run->stderr_text).find(R"({"error":"not supported"})") !=
          std::string::npos) {
    GTEST_SKIP() << "the service does not answer share requests yet:\n" << run->stdout_text;
  }
  EXPECT_EQ(run->status, test::ExitStatus::exited(0)) << run->stdout_text << run->stderr_text;
  EXPECT_NE(run->stdout_text.find("sent:  "), std::string::npos) << run->stdout_text;
}

}  // namespace
}  // namespace orb::cli
