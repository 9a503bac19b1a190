// The module in the file manager itself: Nautilus started on a test desktop, in a mount
// namespace of its own where a folder holding a link to the module lies over Nautilus's
// extension folder, maps the module and keeps running (a second toolkit in its process
// would abort it).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/desktop_rig.h"

namespace {

using orb::test::TestDesktop;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A module built with the sanitizers needs their runtime, which Nautilus does not carry.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(NautilusLoad, NautilusMapsTheModuleFromItsExtensionFolderAndRunsOn) {
  if (kSanitized) GTEST_SKIP() << "a module built with the sanitizers cannot load into Nautilus";
  const std::filesystem::path extension_dir = NAUTILUS_EXTENSION_DIR;
  ASSERT_TRUE(std::filesystem::is_directory(extension_dir)) << "scripts/install-deps.sh installs Nautilus";
  auto started = TestDesktop::start();
  ASSERT_TRUE(started) << started.error();
  auto desktop = std::move(*started);
  const auto extensions = desktop->folder() / "extensions";
  std::filesystem::create_directories(extensions);
  std::filesystem::create_symlink(FM_MODULE_PATH, extensions / "libveltrino-fm.so");
  const auto shown = desktop->folder() / "shown";
  std::filesystem::create_directories(shown);

  // unshare execs the shell and the shell Nautilus: the child's pid is Nautilus's.
  auto nautilus = desktop->spawn(
      "/usr/bin/unshare",
      {"-m", "--propagation", "private", "/bin/sh", "-c", "mount --bind \"$1\" \"$2\" && exec nautilus --new-window \"$3\"",
       "sh", extensions.string(), extension_dir.string(), shown.string()},
      {{"GSK_RENDERER", "cairo"}, {"GSETTINGS_BACKEND", "memory"}});
  ASSERT_TRUE(nautilus) << nautilus.error();
  const auto maps = std::filesystem::path("/proc") / std::to_string(nautilus->pid()) / "maps";
  const std::string module = std::filesystem::canonical(FM_MODULE_PATH).string();
  EXPECT_TRUE(TestDesktop::wait_until([&] {
    return !nautilus->running() || read_all(maps).find(module) != std::string::npos;
  })) << nautilus->stderr_text();
  EXPECT_TRUE(nautilus->running()) << nautilus->stderr_text();
  EXPECT_NE(read_all(maps).find(module), std::string::npos) << nautilus->stderr_text();
  // What Nautilus said about extensions it could not load.
  EXPECT_EQ(nautilus->stderr_text().find("libveltrino-fm"), std::string::npos) << nautilus->stderr_text();
  nautilus->kill_and_reap();
}

}  // namespace
