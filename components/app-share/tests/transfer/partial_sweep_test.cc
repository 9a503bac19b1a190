// The removal of partials no transfer can resume, over real files: which partials of a
// save folder go, and the ones that stay because a checkpoint names them, a running
// receive holds them, or they are not plain partials at all.
#include "orb/share/transfer/partial_sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "orb/proto/unique_fd.h"
#include "orb/share/transfer/received_file.h"
#include "support/temp_dir.h"

namespace orb::share {
namespace {

namespace fs = std::filesystem;

std::string partial_named(std::uint64_t n) {
  return partial_file_name(proto::Uuid{}, n, "file-" + std::to_string(n));
}

void write(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << "bytes";
}

struct SweepCase {
  std::string name;
  // Lays the case out below the save folder and gives the path whose fate is checked;
  // `kept` takes the paths checkpoint rows name, `held` the descriptors kept open.
  std::function<fs::path(const fs::path& save, std::set<fs::path>& kept,
                         std::vector<proto::UniqueFd>& held)>
      lay_out;
  bool removed = false;
};

const SweepCase kCases[] = {
    {"an orphan partial in the save folder",
     [](const fs::path& save, auto&, auto&) {
       write(save / partial_named(1));
       return save / partial_named(1);
     },
     true},
    {"an orphan partial in a folder of a batch",
     [](const fs::path& save, auto&, auto&) {
       write(save / "folder" / "sub" / partial_named(2));
       return save / "folder" / "sub" / partial_named(2);
     },
     true},
    {"a partial a checkpoint names",
     [](const fs::path& save, std::set<fs::path>& kept, auto&) {
       write(save / "folder" / partial_named(3));
       kept.insert(save / "folder" / ".." / "folder" / partial_named(3));
       return save / "folder" / partial_named(3);
     },
     false},
    {"a partial a running receive holds",
     [](const fs::path& save, auto&, std::vector<proto::UniqueFd>& held) {
       write(save / partial_named(4));
       proto::UniqueFd file(::open((save / partial_named(4)).c_str(), O_WRONLY | O_CLOEXEC));
       EXPECT_EQ(::flock(file.get(), LOCK_EX | LOCK_NB), 0);
       held.push_back(std::move(file));
       return save / partial_named(4);
     },
     false},
    {"a link named like a partial",
     [](const fs::path& save, auto&, auto&) {
       write(save / "elsewhere.bin");
       fs::create_symlink(save / "elsewhere.bin", save / partial_named(5));
       return save / partial_named(5);
     },
     false},
    {"a hidden file that is no partial",
     [](const fs::path& save, auto&, auto&) {
       write(save / ".veltrino-notes.part");
       return save / ".veltrino-notes.part";
     },
     false},
    {"a partial below a link to a folder",
     [](const fs::path& save, auto&, auto&) {
       const fs::path outside = save.parent_path() / "outside";
       write(outside / partial_named(6));
       fs::create_directory_symlink(outside, save / "linked");
       return outside / partial_named(6);
     },
     false},
};

TEST(PartialSweep, RemovesOnlyPartialsNothingCanResume) {
  for (const auto& sweep_case : kCases) {
    SCOPED_TRACE(sweep_case.name);
    orb::test::TempDir dir("sweep");
    const fs::path save = dir.path() / "Downloads";
    fs::create_directories(save);
    std::set<fs::path> kept;
    std::vector<proto::UniqueFd> held;
    const fs::path watched = sweep_case.lay_out(save, kept, held);
    const std::size_t removed = receive_remove_orphan_partials(save, kept);
    EXPECT_EQ(removed, sweep_case.removed ? 1u : 0u);
    EXPECT_EQ(fs::exists(fs::symlink_status(watched)), !sweep_case.removed);
  }
}

// Once its receive let go, the partial a receive held is an orphan like any other.
TEST(PartialSweep, APartialGoesOnceItsReceiveLetGo) {
  orb::test::TempDir dir("sweep");
  const fs::path partial = dir.path() / partial_named(7);
  write(partial);
  {
    proto::UniqueFd file(::open(partial.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(file.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(receive_remove_unheld_partial(partial));
    EXPECT_TRUE(fs::exists(partial));
  }
  EXPECT_TRUE(receive_remove_unheld_partial(partial));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(receive_remove_unheld_partial(partial));
}

}  // namespace
}  // namespace orb::share
