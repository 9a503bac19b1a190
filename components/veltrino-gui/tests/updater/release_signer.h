// A release key made by Debian's minisign (no password), and signatures made with it,
// default (prehashed) or legacy (-l), with a chosen trusted comment.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "orb/proto/base64.h"
#include "support/netns_child.h"
#include "support/temp_dir.h"

namespace orb::gui::updater {

class ReleaseSigner {
 public:
  ReleaseSigner() {
    run({"-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
  }

  // The build setting's form: base64 of the whole public-key file.
  std::string pubkey() const {
    const std::string file = read(dir_ / "key.pub");
    return proto::base64_standard(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  }

  // The signature file for `bytes`.
  std::string sign(std::string_view bytes, const std::string& trusted_comment, bool legacy = false) const {
    const auto file = dir_ / "release.tar.zst";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    std::vector<std::string> args = {"-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(),
                                     "-t", trusted_comment};
    if (legacy) args.insert(args.begin() + 1, "-l");
    run(args);
    return read(file.string() + ".minisig");
  }

 private:
  void run(std::vector<std::string> args) const {
    test::SpawnOptions options;
    options.program = "/usr/bin/minisign";
    options.args = std::move(args);
    auto result = test::NetnsChild::run(options);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->status, test::ExitStatus::exited(0)) << result->stderr_text;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  test::TempDir dir_{"vt-sign"};
};

}  // namespace orb::gui::updater
