// The owner-only file store on real folders: names, modes, replacement, wrong lengths and
// the failure texts, with fixtures that put a file or a folder where the store expects the
// other, plant links, or hand a folder or key to another user (by chown: these tests run
// as root, which mode bits alone would not stop, so ownership is what the store checks).
#include "file_secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "log_capture.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace orb::identity {
namespace {

using testing::LogCapture;
using testing::TempDir;

constexpr std::string_view kDeviceId = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::array<std::uint8_t, 32> secret_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  return bytes;
}

unsigned mode_of(const fs::path& path) {
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) return 0;
  return metadata.st_mode & 07777;
}

void write_bytes(const fs::path& path, std::size_t size, unsigned mode) {
  std::ofstream(path, std::ios::binary) << std::string(size, '\x5a');
  ::chmod(path.c_str(), mode);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SecretFileStem, KeepsLettersDigitsAndHyphensAndMapsEachOtherCharacterToOneUnderscore) {
  const struct {
    std::string name;
    std::string stem;
  } cases[] = {
      {std::string(kDeviceId), std::string(kDeviceId)},
      {"__veltrino_probe__", "__veltrino_probe__"},
      {std::string(kDeviceId) + "-session", std::string(kDeviceId) + "-session"},
      {"a/b", "a_b"},
      {"a.b", "a_b"},
      {"../x", "___x"},
      {"grüße", "gr__e"},
      {"日本", "__"},
      {"a b\tc", "a_b_c"},
      {"bad\xff", "bad_"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secret_file_stem(c.name), c.stem) << c.name;
  }
  FileSecretStore store("/nowhere/secrets");
  EXPECT_EQ(store.path_for("a/b"), store.path_for("a.b"));
  EXPECT_EQ(store.path_for(kDeviceId),
            fs::path("/nowhere/secrets") / (std::string(kDeviceId) + ".key"));
  EXPECT_EQ(store.temporary_path_for(kDeviceId),
            fs::path("/nowhere/secrets") / (std::string(kDeviceId) + ".key.tmp"));
}

class FileSecretStoreTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path data_dir_ = dir_.path() / "data";
  fs::path secrets_dir_ = data_dir_ / "secrets";
  FileSecretStore store_{secrets_dir_};
};

TEST_F(FileSecretStoreTest, NeverStoredReadsNoneAndDeletesFine) {
  auto read = store_.read(kDeviceId);
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  EXPECT_TRUE(store_.remove(kDeviceId));
  EXPECT_FALSE(fs::exists(secrets_dir_));
}

TEST_F(FileSecretStoreTest, StoringCreatesOwnerOnlyFoldersAndFileAndLeavesNoTemporaryFile) {
  LogCapture log;
  ASSERT_TRUE(store_.store(kDeviceId, secret_of(7)));

  EXPECT_EQ(mode_of(data_dir_), 0700u);
  EXPECT_EQ(mode_of(secrets_dir_), 0700u);
  EXPECT_EQ(names_in(secrets_dir_), std::vector<std::string>{std::string(kDeviceId) + ".key"});
  EXPECT_EQ(mode_of(store_.path_for(kDeviceId)), 0600u);
  EXPECT_EQ(fs::file_size(store_.path_for(kDeviceId)), 32u);

  auto read = store_.read(kDeviceId);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, SecretBytes(secret_of(7)));
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0], (LogEvent{"orb_identity::secret_store",
                                     LogLevel::Info,
                                     "stored device secret key in file",
                                     {{"backend", "file-0600"}}}));
}

TEST_F(FileSecretStoreTest, StoringAgainReplacesTheSecret) {
  ASSERT_TRUE(store_.store(kDeviceId, secret_of(1)));
  ASSERT_TRUE(store_.store(kDeviceId, secret_of(2)));
  auto read = store_.read(kDeviceId);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, SecretBytes(secret_of(2)));
  ASSERT_TRUE(store_.remove(kDeviceId));
  read = store_.read(kDeviceId);
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
}

TEST_F(FileSecretStoreTest, AKeyOthersMayOnlyReadIsReadAndKeptToItsOwnerFromThenOn) {
  fs::create_directories(secrets_dir_);
  ::chmod(secrets_dir_.c_str(), 0755);
  write_bytes(store_.path_for(kDeviceId), 32, 0644);
  write_bytes(store_.temporary_path_for(kDeviceId), 5, 0666);

  auto read = store_.read(kDeviceId);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->view()[0], 0x5a);
  EXPECT_EQ(mode_of(store_.path_for(kDeviceId)), 0600u);

  ASSERT_TRUE(store_.store(kDeviceId, secret_of(3)));
  EXPECT_EQ(mode_of(store_.path_for(kDeviceId)), 0600u);
  EXPECT_EQ(mode_of(secrets_dir_), 0755u);  // nobody else may write it
  EXPECT_FALSE(fs::exists(store_.temporary_path_for(kDeviceId)));
}

TEST_F(FileSecretStoreTest, AFolderOfOursThatOthersMayWriteIsTightenedByAStore) {
  for (const unsigned mode : {0777u, 0720u, 0702u}) {
    SCOPED_TRACE(mode);
    fs::create_directories(secrets_dir_);
    ::chmod(secrets_dir_.c_str(), mode);
    ASSERT_TRUE(store_.store(kDeviceId, secret_of(6)));
    EXPECT_EQ(mode_of(secrets_dir_), 0700u);
  }
}

TEST_F(FileSecretStoreTest, AFolderThatIsReadableButNotWritableStillServesReads) {
  ASSERT_TRUE(store_.store(kDeviceId, secret_of(8)));
  ::chmod(secrets_dir_.c_str(), 0500);
  auto read = store_.read(kDeviceId);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, SecretBytes(secret_of(8)));
  EXPECT_EQ(mode_of(secrets_dir_), 0500u);
}

// Uids nobody on a test machine has.
constexpr uid_t kOtherUser = 54321;
constexpr gid_t kOtherGroup = 54321;

TEST_F(FileSecretStoreTest, PlantedKeysAndFoldersAreRefused) {
  const fs::path final_path = store_.path_for(kDeviceId);
  const fs::path elsewhere = dir_.path() / "elsewhere.key";
  const struct {
    const char* name;
    std::function<void()> fixture;
    std::string display;
  } cases[] = {
      {"key is a link to a file of 32 bytes",
       [&] {
         write_bytes(elsewhere, 32, 0600);
         fs::create_symlink(elsewhere, final_path);
       },
       "secret store error: failed to read secret file: it is a symbolic link"},
      {"key that anybody may write", [&] { write_bytes(final_path, 32, 0666); },
       "secret store error: failed to read secret file: other users may write it (mode 0666)"},
      {"key that its group may write", [&] { write_bytes(final_path, 32, 0620); },
       "secret store error: failed to read secret file: other users may write it (mode 0620)"},
      {"key of another user",
       [&] {
         write_bytes(final_path, 32, 0600);
         ASSERT_EQ(::chown(final_path.c_str(), kOtherUser, kOtherGroup), 0);
       },
       "secret store error: failed to read secret file: it is owned by another user (uid 54321)"},
      {"key is a FIFO", [&] { ASSERT_EQ(::mkfifo(final_path.c_str(), 0600), 0); },
       "secret store error: failed to read secret file: it is not a regular file"},
      {"folder of another user",
       [&] {
         write_bytes(final_path, 32, 0600);
         ASSERT_EQ(::chown(secrets_dir_.c_str(), kOtherUser, kOtherGroup), 0);
       },
       "secret store error: failed to read secret file: the secrets folder: it is owned by "
       "another user (uid 54321)"},
      {"folder is a link to a folder of ours",
       [&] {
         fs::create_directories(dir_.path() / "real");
         write_bytes(dir_.path() / "real" / final_path.filename(), 32, 0600);
         fs::remove(secrets_dir_);
         fs::create_directory_symlink(dir_.path() / "real", secrets_dir_);
       },
       "secret store error: failed to read secret file: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(data_dir_, ignored);
    fs::remove(elsewhere, ignored);
    fs::remove_all(dir_.path() / "real", ignored);
    fs::create_directories(secrets_dir_);
    c.fixture();
    const auto read = store_.read(kDeviceId);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), IdentityError::Kind::SecretStore);
    EXPECT_EQ(read.error().display(), c.display);
  }
}

TEST_F(FileSecretStoreTest, StoringIntoAFolderOfAnotherUserIsRefusedAndWritesNothing) {
  fs::create_directories(secrets_dir_);
  ASSERT_EQ(::chown(secrets_dir_.c_str(), kOtherUser, kOtherGroup), 0);
  ::chmod(secrets_dir_.c_str(), 0777);
  const auto stored = store_.store(kDeviceId, secret_of(1));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().display(),
            "secret store error: failed to create secret dir: the secrets folder: it is owned by "
            "another user (uid 54321)");
  EXPECT_TRUE(names_in(secrets_dir_).empty());
  EXPECT_EQ(mode_of(secrets_dir_), 0777u);
}

TEST_F(FileSecretStoreTest, StoringNeverWritesThroughAPlantedLink) {
  fs::create_directories(secrets_dir_);
  const fs::path target = dir_.path() / "target";
  write_bytes(target, 3, 0644);
  fs::create_symlink(target, store_.temporary_path_for(kDeviceId));
  fs::create_symlink(target, store_.path_for(kDeviceId));

  ASSERT_TRUE(store_.store(kDeviceId, secret_of(2)));
  EXPECT_EQ(fs::file_size(target), 3u);
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_FALSE(fs::is_symlink(store_.path_for(kDeviceId)));
  EXPECT_FALSE(fs::exists(store_.temporary_path_for(kDeviceId)));
  auto read = store_.read(kDeviceId);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, SecretBytes(secret_of(2)));
}

TEST_F(FileSecretStoreTest, ASecretFileOfAnotherLengthIsASerializationError) {
  fs::create_directories(secrets_dir_);
  for (const std::size_t size : {0u, 31u, 33u, 4096u}) {
    SCOPED_TRACE(size);
    write_bytes(store_.path_for(kDeviceId), size, 0600);
    const auto read = store_.read(kDeviceId);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), IdentityError::Kind::Serialization);
    EXPECT_EQ(read.error().display(), "serialization error: secret key in store is not 32 bytes");
  }
}

TEST_F(FileSecretStoreTest, FilesystemFailuresNameTheStepThatFailed) {
  const fs::path final_path = store_.path_for(kDeviceId);
  const fs::path temporary_path = store_.temporary_path_for(kDeviceId);
  const auto make_secrets = [this] { fs::create_directories(secrets_dir_); };
  const auto store = [this] { return store_.store(kDeviceId, secret_of(9)); };
  const auto read = [this]() -> tl::expected<void, IdentityError> {
    auto result = store_.read(kDeviceId);
    if (!result) return tl::make_unexpected(result.error());
    return {};
  };
  const auto remove = [this] { return store_.remove(kDeviceId); };
  const struct {
    const char* name;
    std::function<void()> fixture;
    std::function<tl::expected<void, IdentityError>()> operation;
    std::string display;
  } cases[] = {
      {"secrets folder is a file",
       [&] {
         fs::create_directories(data_dir_);
         std::ofstream(secrets_dir_) << "x";
       },
       store, "secret store error: failed to create secret dir: File exists"},
      {"data directory is a file",
       [&] {
         fs::create_directories(dir_.path());
         std::ofstream(data_dir_) << "x";
       },
       store, "secret store error: failed to create secret dir: Not a directory"},
      {"temporary file is a folder",
       [&] {
         make_secrets();
         fs::create_directory(temporary_path);
       },
       store, "secret store error: failed to open secret file: Is a directory"},
      {"secret file is a folder with content",
       [&] {
         make_secrets();
         fs::create_directories(final_path / "inside");
       },
       store, "secret store error: failed to persist secret file: Is a directory"},
      {"reading a folder",
       [&] {
         make_secrets();
         fs::create_directory(final_path);
       },
       read, "secret store error: failed to read secret file: Is a directory"},
      {"reading below a file",
       [&] {
         fs::create_directories(data_dir_);
         std::ofstream(secrets_dir_) << "x";
       },
       read, "secret store error: failed to read secret file: Not a directory"},
      {"deleting a folder",
       [&] {
         make_secrets();
         fs::create_directory(final_path);
       },
       remove, "secret store error: failed to delete secret file: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(data_dir_, ignored);
    c.fixture();
    const auto outcome = c.operation();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), IdentityError::Kind::SecretStore);
    EXPECT_EQ(outcome.error().display(), c.display);
  }
}

TEST_F(FileSecretStoreTest, AFailedRenameKeepsTheOldSecretAndLeavesTheTemporaryFile) {
  ASSERT_TRUE(store_.store("other", secret_of(4)));
  fs::create_directories(store_.path_for(kDeviceId) / "inside");
  ASSERT_FALSE(store_.store(kDeviceId, secret_of(5)));
  EXPECT_TRUE(fs::exists(store_.temporary_path_for(kDeviceId)));
  EXPECT_EQ(mode_of(store_.temporary_path_for(kDeviceId)), 0600u);
  auto other = store_.read("other");
  ASSERT_TRUE(other && *other);
  EXPECT_EQ(**other, SecretBytes(secret_of(4)));
}

}  // namespace
}  // namespace orb::identity
