// The programs as a user meets them after `cmake --install`: in the version's folder,
// linked from the prefix's bin/ through current/, and the command line there, with no
// service running, starts the service beside its resolved path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "running_programs.h"
#include "support/netns_child.h"
#include "support/temp_dir.h"

namespace orb::cli {
namespace {

using namespace std::chrono_literals;

TEST(Install, TheInstalledCommandLineStartsTheInstalledService) {
  test::TempDir prefix("vcli-prefix");
  auto install =
      test::NetnsChild::run({VELTRINO_CMAKE_COMMAND,
                             {"--install", VELTRINO_BUILD_DIR, "--prefix", prefix.path().string()},
                             {},
                             std::nullopt,
                             std::nullopt},
                            60s);
  ASSERT_TRUE(install) << install.error();
  ASSERT_EQ(install->status, test::ExitStatus::exited(0)) << install->stderr_text;
  const auto cli = prefix / "bin" / "veltrino-cli";
  ASSERT_TRUE(std::filesystem::is_regular_file(cli));
  const auto version_dir = std::filesystem::canonical(prefix / "lib" / "veltrino" / "current");
  EXPECT_EQ(version_dir.parent_path().filename(), "versions");
  EXPECT_EQ(std::filesystem::canonical(cli), version_dir / "veltrino-cli");
  EXPECT_EQ(std::filesystem::canonical(prefix / "bin" / "veltrino"), version_dir / "veltrino");
  // The process of the started service shows its resolved path.
  const auto daemon = std::filesystem::canonical(prefix / "bin" / "orb-daemon");
  ASSERT_EQ(daemon, version_dir / "orb-daemon");

  test::TempDir data("vcli-data"), runtime("vcli-run"), home("vcli-home");
  ::chmod(runtime.path().c_str(), 0700);
  // Neither the build tree nor the prefix is on PATH: the service is found beside the
  // command line.
  const test::EnvChanges env = {{"VELTRINO_DATA_DIR", data.path().string()},
                                {"XDG_RUNTIME_DIR", runtime.path().string()},
                                {"HOME", home.path().string()},
                                {"VELTRINO_NO_AUTOSPAWN", std::nullopt},
                                {"VELTRINO_SERVER_URL", "http://127.0.0.1:9"},
                                {"ORBAPPS_UPDATER", "off"},
                                {"PATH", "/usr/bin:/bin"}};
  auto status = test::NetnsChild::run({cli, {"status"}, env, std::nullopt, std::nullopt}, 30s);
  // The started service runs in a session of its own, beyond the child's group: it is
  // found by its file, and ended here.
  const auto started = test_support::processes_running({daemon});
  for (const pid_t pid : started)
    ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && !test_support::processes_running({daemon}).empty(); ++i)
    std::this_thread::sleep_for(50ms);
  for (const pid_t pid : test_support::processes_running({daemon}))
    ::kill(pid, SIGKILL);

  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, test::ExitStatus::exited(0)) << status->stderr_text;
  EXPECT_NE(status->stdout_text.find(R"({"type":"snapshot")"), std::string::npos)
      << status->stdout_text;
  EXPECT_EQ(started.size(), 1u);
}

}  // namespace
}  // namespace orb::cli
