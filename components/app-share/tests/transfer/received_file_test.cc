// Writing received files into real save folders: names, links, locks, placement without
// replacing, the order of the durability calls, and a save folder on a read-only mount.
#include "orb/share/transfer/received_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace orb::share {
namespace {

namespace fs = std::filesystem;

const proto::Uuid kSender{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

// Binary mode and a copy of the whole stream buffer keep the bytes as they are on disk.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// content is there for the next line.
void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A view and no copy: the text has to live until the call that takes the bytes returns.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Opens a target the test expects to succeed. The size is part of the partial's name, so two opens
// meet at the same partial only if they pass the same size; the default suits the 4-byte contents
// used here. The error text is built only when the check fails.
ReceiveTarget open_target(const fs::path& save, std::string_view key, std::uint64_t size = 4) {
  auto target = receive_target_open(save, kSender, size, key);
  EXPECT_TRUE(target) << target.error().display();
  return std::move(*target);
}

// Runs one receive from start to end: open the target, start the partial at 0, write it in one go
// and place it. If placing fails, the empty path returned makes the caller's comparison fail as
// well.
fs::path receive(const fs::path& save, std::string_view key, std::string_view content) {
  auto target = open_target(save, key, content.size());
  auto partial = receive_open_partial(target, 0);
  EXPECT_TRUE(partial) << partial.error().display();
  EXPECT_TRUE(partial->write(bytes_of(content)));
  auto placed = receive_place_verified(std::move(*partial), target);
  EXPECT_TRUE(placed) << placed.error().display();
  return placed.value_or(fs::path());
}

// The name depends on sender, size and key and on nothing else, which lets a later run find the
// partial of the same file again.
TEST(PartialFileName, StableForOneFileAndDistinctPerSenderAndSize) {
  const std::string name = partial_file_name(kSender, 10, "pics/a.jpg");
  EXPECT_EQ(name, partial_file_name(kSender, 10, "pics/a.jpg"));
  // 32 hex digits are the first 16 bytes of the hash.
  EXPECT_EQ(name.size(), std::string(".veltrino-.part").size() + 32);
  // Spells out the hashed text, the three parts separated by line breaks. Changing it would give
  // the same file another partial name, and partials already on disk would no longer be found
  // under it.
  const std::string hex =
      proto::blake3_hex(proto::blake3_hash(proto::uuid_to_string(kSender) + "\n10\npics/a.jpg"));
  EXPECT_EQ(name, ".veltrino-" + hex.substr(0, 32) + ".part");
  EXPECT_NE(name, partial_file_name(kSender, 11, "pics/a.jpg"));
  EXPECT_NE(name, partial_file_name(proto::Uuid{}, 10, "pics/a.jpg"));
}

TEST(NumberedFileName, TheNumberGoesBeforeTheLastExtension) {
  const std::pair<std::pair<const char*, unsigned>, const char*> cases[] = {
      {{"a.txt", 0}, "a.txt"},           {{"a.txt", 1}, "a (1).txt"},
      {{"a.tar.gz", 1}, "a.tar (1).gz"}, {{".bashrc", 1}, ".bashrc (1)"},
      {{"README", 999}, "README (999)"}, {{".config.json", 2}, ".config (2).json"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(numbered_file_name(input.first, input.second), expected) << input.first;
  }
}

TEST(ReceivedFile, AnExistingFileIsKeptAndTheNewOneTakesTheNextFreeName) {
  orb::test::TempDir save("save");
  write(save / "a.txt", "keep");
  // "a.txt" is taken, so number 1 is tried and free; the next receive finds both taken and ends at
  // 2.
  EXPECT_EQ(receive(save.path(), "a.txt", "new1"), save / "a (1).txt");
  EXPECT_EQ(receive(save.path(), "a.txt", "new2"), save / "a (2).txt");
  EXPECT_EQ(read_all(save / "a.txt"), "keep");
  EXPECT_EQ(read_all(save / "a (1).txt"), "new1");
  EXPECT_EQ(read_all(save / "a (2).txt"), "new2");
  // No partial is left behind once placed.
  for (const auto& entry : fs::directory_iterator(save.path())) {
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // test for the prefix.
    EXPECT_EQ(entry.path().filename().string().rfind(".veltrino-", 0), std::string::npos);
  }
}

TEST(ReceivedFile, AFileNamedLikeAPartialIsNeverTakenForOne) {
  orb::test::TempDir save("save");
  // The name that a 4-byte "victim.txt" from this sender would get for its partial. Both contents
  // below have 4 bytes, so without protection the two receives would meet at one file.
  const std::string lookalike = partial_file_name(kSender, 4, "victim.txt");
  EXPECT_TRUE(is_partial_file_name(lookalike));
  EXPECT_FALSE(is_partial_file_name(".veltrino-0123.part"));
  // The number lands before ".part" and breaks the pattern, so a numbered look-alike can no longer
  // be mistaken for a partial.
  EXPECT_FALSE(is_partial_file_name(numbered_file_name(lookalike, 1)));

  const fs::path placed = receive(save.path(), lookalike, "evil");
  // The plain name was free, yet the file gets number 1: a name with the form of a partial is
  // passed over for final files.
  EXPECT_EQ(placed, save / numbered_file_name(lookalike, 1));
  // The real receive of "victim.txt" starts its partial from nothing and leaves the
  // look-alike file alone.
  EXPECT_EQ(receive(save.path(), "victim.txt", "good"), save / "victim.txt");
  EXPECT_EQ(read_all(placed), "evil");
  EXPECT_EQ(read_all(save / "victim.txt"), "good");
}

// Parent steps and a leading slash are dropped, and the missing folders of "deep/er" are made. The
// save folder sits one level down in the temporary folder, so an escaping "../x" would show up
// beside it.
TEST(ReceivedFile, EscapingKeysLandInsideTheSaveFolder) {
  orb::test::TempDir root("save");
  fs::create_directory(root / "save");
  EXPECT_EQ(receive(root / "save", "../x", "one"), root / "save/x");
  EXPECT_EQ(receive(root / "save", "/y", "two"), root / "save/y");
  EXPECT_EQ(receive(root / "save", "deep/er/z", "three"), root / "save/deep/er/z");
  EXPECT_FALSE(fs::exists(root / "x"));
  EXPECT_FALSE(fs::exists("/y"));
}

TEST(ReceivedFile, ALinkBelowTheSaveFolderIsRefusedAndNothingIsWrittenThere) {
  orb::test::TempDir root("save");
  fs::create_directory(root / "save");
  fs::create_directory(root / "outside");
  fs::create_directory_symlink(root / "outside", root / "save/sub");
  const auto target = receive_target_open(root / "save", kSender, 1, "sub/x");
  ASSERT_FALSE(target);
  // The message names the link itself, not the file that was to go below it.
  EXPECT_EQ(target.error(),
            ShareError::invalid_path((root / "save/sub").string() +
                                     ": links inside the save folder are not followed"));
  EXPECT_TRUE(fs::is_empty(root / "outside"));

  // A link planted under the partial's own name is refused just the same.
  auto file_target = open_target(root / "save", "f.txt");
  // The link's target does not exist. Opening the partial through the link would create it, and
  // the check that the outside folder is still empty would see that.
  fs::create_symlink(root / "outside/victim", file_target.partial_path());
  const auto partial = receive_open_partial(file_target, 0);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().kind(), ShareError::Kind::InvalidPath);
  EXPECT_TRUE(fs::is_empty(root / "outside"));
}

TEST(ReceivedFile, AMissingSaveFolderIsMade) {
  orb::test::TempDir root("save");
  EXPECT_EQ(receive(root / "new/downloads", "a.txt", "data"), root / "new/downloads/a.txt");
}

// The rule against links starts below the save folder, which the user chose. The result keeps the
// path as it was given, while the bytes arrive in the real folder.
TEST(ReceivedFile, TheSaveFolderItselfMayBeALink) {
  orb::test::TempDir root("save");
  fs::create_directory(root / "real");
  fs::create_directory_symlink(root / "real", root / "save");
  EXPECT_EQ(receive(root / "save", "a.txt", "data"), root / "save/a.txt");
  EXPECT_EQ(read_all(root / "real/a.txt"), "data");
}

// The first partial is still open when the second is asked for, which is what makes it busy. Two
// writers at once would mix their bytes in one file, as both derive the same partial name.
TEST(ReceivedFile, ASecondWriterOfTheSamePartialIsRefused) {
  orb::test::TempDir save("save");
  auto target = open_target(save.path(), "a.txt");
  auto first = receive_open_partial(target, 0);
  ASSERT_TRUE(first);
  auto again = open_target(save.path(), "a.txt");
  const auto second = receive_open_partial(again, 0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ShareError::partial_busy("another transfer is writing " +
                                                     target.partial_path().string()));
}

// Ten bytes are on disk, and resuming at 4 cuts off the six X before "efgh" is added. Without the
// cut, the two bytes past the eighth would stay at the end.
TEST(ReceivedFile, ResumingCutsThePartialToTheOffsetAndWritesOnFromThere) {
  orb::test::TempDir save("save");
  auto target = open_target(save.path(), "a.txt", 8);
  {
    // The block closes this partial, or the reopening below would be refused as busy.
    auto partial = receive_open_partial(target, 0);
    ASSERT_TRUE(partial);
    ASSERT_TRUE(partial->write(bytes_of("abcdXXXXXX")));
  }
  auto resumed = receive_open_partial(target, 4);
  ASSERT_TRUE(resumed) << resumed.error().display();
  ASSERT_TRUE(resumed->write(bytes_of("efgh")));
  EXPECT_EQ(read_all(target.partial_path()), "abcdefgh");

  // An offset above 0 needs an existing partial; creating an empty one would leave a gap where the
  // first 4 bytes belong.
  auto missing = open_target(save.path(), "never-started.txt", 8);
  EXPECT_FALSE(receive_open_partial(missing, 4));
}

TEST(ReceivedFile, RemovingThePartialLeavesNeitherPartialNorFinalName) {
  orb::test::TempDir save("save");
  auto target = open_target(save.path(), "a.txt");
  {
    auto partial = receive_open_partial(target, 0);
    ASSERT_TRUE(partial);
    ASSERT_TRUE(partial->write(bytes_of("half")));
  }
  receive_remove_partial(target);
  receive_remove_partial(target);  // already gone: nothing to do
  EXPECT_TRUE(fs::is_empty(save.path()));
}

// Data is synced before the final name appears, so that a crash cannot leave that name on
// incomplete content. The folder is synced last because the new name itself is an entry in it.
TEST(ReceivedFile, DataReachesTheDiskBeforeTheRenameAndTheFolderAfterIt) {
  orb::test::TempDir save("save");
  auto target = open_target(save.path(), "a.txt");
  auto partial = receive_open_partial(target, 0);
  ASSERT_TRUE(partial);
  ASSERT_TRUE(partial->write(bytes_of("data")));

  std::vector<std::string> calls_seen;
  const DiskCalls& real = DiskCalls::system();
  DiskCalls recorded = real;
  recorded.fdatasync = [&](int fd) {
    calls_seen.push_back("fdatasync");
    return real.fdatasync(fd);
  };
  // A file system that has no no-replace rename: the hard-link path takes over.
  recorded.renameat2 = [&](int, const char*, int, const char*, unsigned) {
    calls_seen.push_back("renameat2");
    // EINVAL is how Linux reports that the file system does not support the rename flag.
    errno = EINVAL;
    return -1;
  };
  // A hard link cannot replace an existing name either, so the real call refuses the taken "a.txt"
  // by itself.
  recorded.linkat = [&](int a, const char* b, int c, const char* d, int e) {
    calls_seen.push_back("linkat");
    return real.linkat(a, b, c, d, e);
  };
  // After linking, the content has two names; removing the partial's one completes what the rename
  // would have done in a single step.
  recorded.unlinkat = [&](int a, const char* b, int c) {
    calls_seen.push_back("unlinkat");
    return real.unlinkat(a, b, c);
  };
  recorded.fsync = [&](int fd) {
    calls_seen.push_back("fsync");
    return real.fsync(fd);
  };
  write(save / "a.txt", "keep");
  const auto placed = receive_place_verified(std::move(*partial), target, recorded);
  ASSERT_TRUE(placed) << placed.error().display();
  EXPECT_EQ(*placed, save / "a (1).txt");
  // The taken name costs one refused link; the second name is linked and the partial
  // name removed before the folder is synced.
  EXPECT_EQ(calls_seen, (std::vector<std::string>{"fdatasync", "renameat2", "linkat", "renameat2",
                                                  "linkat", "unlinkat", "fsync"}));
  EXPECT_EQ(read_all(save / "a.txt"), "keep");
  EXPECT_EQ(read_all(save / "a (1).txt"), "data");
  EXPECT_FALSE(fs::exists(target.partial_path()));
}

// The answer is "name taken" for each number, so the search has to give up at some point. The hard
// link must not step in here: "a.txt" is really free, and linking would succeed where an error is
// expected.
TEST(ReceivedFile, WithEveryNameTakenNothingIsReplaced) {
  orb::test::TempDir save("save");
  auto target = open_target(save.path(), "a.txt");
  auto partial = receive_open_partial(target, 0);
  ASSERT_TRUE(partial);
  DiskCalls all_taken = DiskCalls::system();
  all_taken.renameat2 = [](int, const char*, int, const char*, unsigned) {
    errno = EEXIST;
    return -1;
  };
  const auto placed = receive_place_verified(std::move(*partial), target, all_taken);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(),
            ShareError::invalid_path("no free file name for " + (save / "a.txt").string()));
}

// In a mount namespace of its own, the save folder is bind-mounted read-only over
// itself; the receive must fail as a denied save folder.
TEST(ReceivedFile, AReadOnlySaveFolderIsADeniedOne) {
  orb::test::TempDir save("save");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports by exit code and leaves through _exit, so the temporary folder and gtest's
  // own ending are handled by the parent alone.
  if (child == 0) {
    int code = 10;
    // The order matters: first a private namespace, then mounts marked private so that nothing
    // spreads back to the parent, then the bind mount, and last the remount, since Linux applies
    // the read-only flag to a bind mount in a separate step.
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount(save.path().c_str(), save.path().c_str(), nullptr, MS_BIND, nullptr) == 0 &&
        ::mount(nullptr, save.path().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) ==
            0) {
      code = 20;
      // "sub" would have to be created, so the target itself fails to open. The flat name below
      // needs no folder: its target opens, and the refusal comes when the partial is created.
      auto target = receive_target_open(save.path(), kSender, 1, "sub/a.txt");
      if (!target && target.error().failure_code() == proto::ErrorCode::TransferSaveDirDenied) {
        auto flat = receive_target_open(save.path(), kSender, 1, "a.txt");
        if (flat) {
          auto partial = receive_open_partial(*flat, 0);
          if (!partial &&
              partial.error().failure_code() == proto::ErrorCode::TransferSaveDirDenied) {
            code = 0;
          }
        }
      }
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no mount namespace, 20: not reported as denied";
  // The parent sees the folder without the read-only mount and confirms that neither attempt left
  // anything.
  EXPECT_TRUE(fs::is_empty(save.path()));
}

}  // namespace
}  // namespace orb::share
