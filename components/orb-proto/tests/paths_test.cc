#include "orb/proto/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "orb/proto/blake3.h"

namespace fs = std::filesystem;

namespace orb::proto {
namespace {

std::optional<fs::path> none() { return std::nullopt; }

KnownFolders folders_at(const fs::path& data_home) {
  auto data = [data_home] { return std::optional<fs::path>(data_home); };
  return KnownFolders{data, data, [] { return std::optional<fs::path>("/home/someone"); }};
}

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = fs::temp_directory_path() / ("paths-test-" + std::to_string(getpid()));
    fs::remove_all(scratch_);
    fs::create_directories(scratch_);
  }
  void TearDown() override { fs::remove_all(scratch_); }
  fs::path scratch_;
};

TEST_F(PathsTest, EnvironmentIsReadByItsNames) {
  const auto lookup = [](std::string_view name) -> std::optional<std::string_view> {
    if (name == "VELTRINO_DATA_DIR") return "/d";
    if (name == "HOME") return "/h";
    if (name == "XDG_DATA_HOME") return "";
    if (name == "XDG_CONFIG_HOME") return "/c";
    if (name == "XDG_RUNTIME_DIR") return "/r";
    return std::nullopt;
  };
  const auto environment = paths_environment_read(lookup);
  EXPECT_EQ(environment.data_dir, "/d");
  EXPECT_EQ(environment.home, "/h");
  EXPECT_EQ(environment.xdg_data_home, "") << "set but empty is not unset";
  EXPECT_EQ(environment.xdg_config_home, "/c");
  EXPECT_EQ(environment.xdg_runtime_dir, "/r");
  const auto nothing = paths_environment_read([](std::string_view) { return std::nullopt; });
  EXPECT_FALSE(nothing.data_dir || nothing.home || nothing.xdg_data_home ||
               nothing.xdg_config_home || nothing.xdg_runtime_dir);
}

// VELTRINO_DATA_DIR over XDG_DATA_HOME (absolute) over $HOME/.local/share.
TEST_F(PathsTest, DataDirTakesTheFirstUsableVariable) {
  const struct {
    PathsEnvironment environment;
    fs::path data_dir;
  } cases[] = {
      {{"/over", "/home/u", "/xdg", {}, {}}, "/over"},
      {{"", "/home/u", "/xdg", {}, {}}, ""},
      {{{}, "/home/u", "/xdg", {}, {}}, "/xdg/veltrino/veltrino/data"},
      {{{}, "/home/u", "relative", {}, {}}, "/home/u/.local/share/veltrino/veltrino/data"},
      {{{}, "/home/u", "", {}, {}}, "/home/u/.local/share/veltrino/veltrino/data"},
      {{{}, "/home/u", {}, {}, {}}, "/home/u/.local/share/veltrino/veltrino/data"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_data_dir(c.environment), c.data_dir) << c.data_dir;
  }
  // A HOME that is not absolute gives way to the password database's home folder.
  const PathsEnvironment relative_home{{}, "home/u", {}, {}, {}};
  EXPECT_NE(system_known_folders(relative_home).profile(), std::optional<fs::path>("home/u"));
}

TEST_F(PathsTest, DefaultRootFallsBackStepByStep) {
  const auto roaming = [] { return std::optional<fs::path>("/r"); };
  const auto profile = [] { return std::optional<fs::path>("/home/u"); };
  const struct {
    KnownFolders folders;
    fs::path root;
  } cases[] = {
      {{roaming, roaming, profile}, "/r/veltrino/veltrino/data"},
      {{roaming, none, profile}, "/home/u/.veltrino"},  // local folder missing: whole step fails
      {{none, roaming, profile}, "/home/u/.veltrino"},
      {{none, none, none}, ".veltrino"},
      {{}, ".veltrino"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_default_root(c.folders), c.root);
}

TEST_F(PathsTest, DataDirOverrideIsTakenVerbatim) {
  const auto folders = folders_at("/data");
  PathsEnvironment environment;
  EXPECT_EQ(paths_app_dir("share", environment, folders), "/data/veltrino/veltrino/data");
  EXPECT_EQ(paths_app_dir("Share", environment, folders), "/data/veltrino/veltrino/data/Share");
  environment.data_dir = " ./x/$HOME ";
  EXPECT_EQ(paths_app_dir("share", environment, folders), " ./x/$HOME ");
  environment.data_dir = "";
  EXPECT_EQ(paths_app_dir("share", environment, folders), fs::path());
}

TEST_F(PathsTest, PathEqualityIsComponentWise) {
  const struct {
    fs::path a, b;
    bool equal;
  } cases[] = {
      {"/a/b", "/a/b/", true},
      {"/a/b", "/a//b", true},
      {"/a/./b", "/a/b", true},
      {"/a/b/.", "/a/b", true},
      {"/a/b", "/a/B", false},
      {"/a/b", "/a/b/c", false},
      {"/a/b", "a/b", false},
      {"/a/../a/b", "/a/b", false},  // ".." is a component like any other
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST_F(PathsTest, SocketNameOfTheDefaultRootIsTheBaseName) {
  const auto folders = folders_at("/data");
  EXPECT_EQ(paths_socket_name_for("/data/veltrino/veltrino/data", folders), "orb-daemon");
  EXPECT_EQ(paths_socket_name_for("/data/veltrino/veltrino/data/", folders), "orb-daemon");
  EXPECT_NE(paths_socket_name_for("/data/veltrino/veltrino/Data", folders), "orb-daemon");
}

TEST_F(PathsTest, SocketNameHashesTheCanonicalPath) {
  const auto folders = folders_at("/data");
  const fs::path one = scratch_ / "one";
  const fs::path two = scratch_ / "two";
  fs::create_directories(one);
  fs::create_directories(two);
  fs::create_directory_symlink(one, scratch_ / "link");

  const std::string expected = "orb-daemon-" + blake3_hex(blake3_hash(one.native())).substr(0, 8);
  EXPECT_EQ(paths_socket_name_for(one, folders), expected);
  EXPECT_EQ(paths_socket_name_for(scratch_ / "two" / ".." / "one", folders), expected);
  EXPECT_EQ(paths_socket_name_for(scratch_ / "link", folders), expected);
  EXPECT_NE(paths_socket_name_for(two, folders), expected);

  // Not there yet: hashed as written, and renamed once it exists.
  const fs::path later = scratch_ / "later" / "..";
  const std::string before = paths_socket_name_for(later / "x", folders);
  EXPECT_EQ(before, "orb-daemon-" + blake3_hex(blake3_hash((later / "x").native())).substr(0, 8));
  EXPECT_EQ(before.size(), std::string("orb-daemon-").size() + 8);
}

TEST_F(PathsTest, RuntimeFolderMustBeOursAndPrivate) {
  const fs::path fallback = "/tmp/veltrino-" + std::to_string(getuid());
  const fs::path private_dir = scratch_ / "run";
  fs::create_directories(private_dir);
  ::chmod(private_dir.c_str(), 0700);
  PathsEnvironment environment;
  environment.xdg_runtime_dir = private_dir.native();
  EXPECT_EQ(paths_runtime_dir(environment), private_dir);

  ::chmod(private_dir.c_str(), 0755);
  EXPECT_EQ(paths_runtime_dir(environment), fallback) << "a folder others can read is not private";

  environment.xdg_runtime_dir = "relative/run";
  EXPECT_EQ(paths_runtime_dir(environment), fallback);

  const fs::path too_long = scratch_ / std::string(100, 'r');
  fs::create_directories(too_long);
  ::chmod(too_long.c_str(), 0700);
  environment.xdg_runtime_dir = too_long.native();
  EXPECT_EQ(paths_runtime_dir(environment), fallback) << "the socket path would not fit";

  environment.xdg_runtime_dir.reset();
  EXPECT_EQ(paths_runtime_dir(environment), fallback);
  EXPECT_EQ(paths_pipe_name_for(scratch_, environment).parent_path(), fallback);
}

}  // namespace
}  // namespace orb::proto
