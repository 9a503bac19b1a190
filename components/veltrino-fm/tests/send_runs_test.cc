// The argument vectors the module starts: consecutive runs of the selection within the
// argument limit, a run's first path taken whatever its size, and the program found
// beside the module's real file.
#include "orb/fm/send_runs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.h"

namespace orb::fm {
namespace {

TEST(SendRuns, PathsAreSplitIntoRunsThatStayWithinTheLimit) {
  using Runs = std::vector<std::vector<std::string>>;
  // "/v" + NUL and "--send" + NUL make 10 bytes before the paths; each path counts one more.
  const std::string p4(3, 'a'), q4(3, 'b'), r4(3, 'c');
  struct Row {
    std::vector<std::string> paths;
    std::size_t limit;
    Runs runs;
  };
  const Row rows[] = {
      {{}, 100, {}},
      {{p4, q4, r4}, 100, {{"/v", "--send", p4, q4, r4}}},
      {{p4, q4, r4}, 18, {{"/v", "--send", p4, q4}, {"/v", "--send", r4}}},
      {{p4, q4, r4}, 17, {{"/v", "--send", p4}, {"/v", "--send", q4}, {"/v", "--send", r4}}},
      {{std::string(50, 'x'), p4}, 20, {{"/v", "--send", std::string(50, 'x')}, {"/v", "--send", p4}}},
  };
  for (const Row& row : rows) EXPECT_EQ(send_argument_runs("/v", row.paths, row.limit), row.runs) << row.limit;
}

TEST(SendRuns, AThousandLongPathsFillRunsOf128KiBInTheirOrder) {
  std::vector<std::string> paths;
  for (int i = 0; i < 1000; ++i) paths.push_back("/home/u/" + std::string(400, 'a' + i % 26) + std::to_string(i));
  const auto runs = send_argument_runs("/usr/lib/veltrino/current/veltrino", paths);
  std::vector<std::string> joined;
  for (const auto& run : runs) {
    std::size_t bytes = 0;
    for (const auto& argument : run) bytes += argument.size() + 1;
    EXPECT_LE(bytes, kArgumentBytes);
    EXPECT_EQ(run[1], "--send");
    joined.insert(joined.end(), run.begin() + 2, run.end());
  }
  EXPECT_EQ(joined, paths);
  EXPECT_GT(runs.size(), 1u);
}

TEST(SendRuns, TheProgramIsFoundBesideTheModulesRealFile) {
  orb::test::TempDir folder("veltrino-fm-module");
  const auto real = folder.path() / "lib" / "versions" / "1";
  std::filesystem::create_directories(real);
  std::ofstream(real / "libveltrino-fm.so") << "";
  const auto extensions = folder.path() / "extensions";
  std::filesystem::create_directories(extensions);
  std::filesystem::create_symlink(real / "libveltrino-fm.so", extensions / "libveltrino-fm.so");
  EXPECT_EQ(sibling_program(extensions / "libveltrino-fm.so"), std::nullopt);
  std::ofstream(real / "veltrino") << "#!/bin/sh\n";
  chmod((real / "veltrino").c_str(), 0755);
  EXPECT_EQ(sibling_program(extensions / "libveltrino-fm.so"), real / "veltrino");
  std::ofstream(extensions / "veltrino") << "";
  EXPECT_EQ(sibling_program(extensions / "libveltrino-fm.so"), real / "veltrino");
}

}  // namespace
}  // namespace orb::fm
