#include "orb/proto/lock_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "orb/proto/process_info.h"

namespace fs = std::filesystem;

namespace orb::proto {
namespace {

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// A child process that takes the lock and keeps it until released.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& data_dir) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      auto outcome = daemon_lock_acquire(data_dir, fs::path("/run/test/orb-daemon-child"));
      const char status = std::holds_alternative<lock_outcome::Acquired>(outcome) ? 'A' : 'X';
      (void)!::write(ready[1], &status, 1);
      char byte;
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char status = 0;
    (void)!::read(ready[0], &status, 1);
    ::close(ready[0]);
    acquired_ = status == 'A';
  }
  ~LockHolder() { stop(); }

  // Ends the holder without letting it clean up.
  void kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(release_fd_);
    pid_ = -1;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::close(release_fd_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  bool acquired() const { return acquired_; }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool acquired_ = false;
};

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("lock-test-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    data_dir_ = root_ / "nested" / "data";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  fs::path data_dir_;
};

TEST_F(LockFileTest, FirstAcquireCreatesTheFileWithThePrettyRecord) {
  auto outcome = daemon_lock_acquire(data_dir_, fs::path("/run/user/0/orb-daemon"));
  ASSERT_TRUE(std::holds_alternative<lock_outcome::Acquired>(outcome));

  const std::string content = read_file(data_dir_ / "daemon.lock");
  const auto exe = current_executable_path();
  ASSERT_TRUE(exe.has_value());
  const std::string expected =
      "{\n  \"pid\": " + std::to_string(getpid()) +
      ",\n  \"socket_path\": \"/run/user/0/orb-daemon\",\n"
      "  \"exe_path\": \"" +
      exe->native() + "\",\n  \"start_time\": " + std::to_string(*process_start_time(getpid())) +
      "\n}";
  EXPECT_EQ(content, expected);
  EXPECT_TRUE(daemon_lock_is_held(data_dir_));
  // The data folder it made is the owner's alone, whatever the umask.
  for (const auto& made : {root_ / "nested", data_dir_}) {
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
  }
}

TEST_F(LockFileTest, SecondProcessIsBusyAndSeesTheHolder) {
  LockHolder holder(data_dir_);
  ASSERT_TRUE(holder.acquired());
  const std::string before = read_file(data_dir_ / "daemon.lock");

  auto outcome = daemon_lock_acquire(data_dir_, fs::path("/other"));
  ASSERT_TRUE(std::holds_alternative<lock_outcome::Busy>(outcome));
  const auto& owner = std::get<lock_outcome::Busy>(outcome).owner;
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->pid, static_cast<std::uint32_t>(holder.pid()));
  EXPECT_EQ(owner->socket_path, fs::path("/run/test/orb-daemon-child"));
  EXPECT_EQ(owner->start_time, process_start_time(holder.pid()));
  EXPECT_EQ(read_file(data_dir_ / "daemon.lock"), before) << "a busy acquire writes nothing";

  // Testing the lock, repeatedly, never takes it from the holder.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(daemon_lock_is_held(data_dir_));
  EXPECT_TRUE(std::holds_alternative<lock_outcome::Busy>(daemon_lock_acquire(data_dir_, {})));
}

TEST_F(LockFileTest, LockEndsWithTheHolderAndItsRecordStays) {
  pid_t first_pid;
  {
    LockHolder holder(data_dir_);
    ASSERT_TRUE(holder.acquired());
    first_pid = holder.pid();
  }
  EXPECT_FALSE(daemon_lock_is_held(data_dir_));
  const auto stale = daemon_lock_read_owner(data_dir_);
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->pid, static_cast<std::uint32_t>(first_pid));

  auto outcome = daemon_lock_acquire(data_dir_, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<lock_outcome::Acquired>(outcome));
  const auto fresh = daemon_lock_read_owner(data_dir_);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(fresh->socket_path, std::nullopt);
}

TEST_F(LockFileTest, KilledHolderFreesTheLockForTheNextAcquire) {
  LockHolder holder(data_dir_);
  ASSERT_TRUE(holder.acquired());
  holder.kill_hard();

  const fs::path socket("/run/user/0/orb-daemon-0a1b2c3d");
  auto outcome = daemon_lock_acquire(data_dir_, socket);
  ASSERT_TRUE(std::holds_alternative<lock_outcome::Acquired>(outcome));
  EXPECT_EQ(read_file(data_dir_ / "daemon.lock"),
            lock_owner_pretty_text(lock_owner_of_current_process(socket)));
}

TEST_F(LockFileTest, TestingOurOwnLockLeavesItHeld) {
  auto outcome = daemon_lock_acquire(data_dir_, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<lock_outcome::Acquired>(outcome));
  EXPECT_TRUE(daemon_lock_is_held(data_dir_));
  EXPECT_TRUE(daemon_lock_is_held(data_dir_));
  LockHolder contender(data_dir_);
  EXPECT_FALSE(contender.acquired()) << "the lock survived the tests";
}

TEST_F(LockFileTest, HeldTestWithoutALockFileCreatesNothing) {
  EXPECT_FALSE(daemon_lock_is_held(data_dir_));
  EXPECT_FALSE(fs::exists(data_dir_));
  EXPECT_EQ(daemon_lock_read_owner(data_dir_), std::nullopt);
}

TEST_F(LockFileTest, UnusableDataDirectoryFails) {
  const fs::path file_in_the_way = root_ / "file";
  std::ofstream(file_in_the_way) << "x";
  auto outcome = daemon_lock_acquire(file_in_the_way / "data", std::nullopt);
  EXPECT_TRUE(std::holds_alternative<lock_outcome::Failed>(outcome));

  fs::create_directories(data_dir_ / "daemon.lock");  // a folder where the file belongs
  EXPECT_TRUE(std::holds_alternative<lock_outcome::Failed>(daemon_lock_acquire(data_dir_, {})));
}

TEST_F(LockFileTest, EmptyOrGarbledFileReadsAsNoOwner) {
  fs::create_directories(data_dir_);
  for (const char* content : {"", "{}", "{\"pid\":1} x", "not json"}) {
    std::ofstream(data_dir_ / "daemon.lock", std::ios::trunc) << content;
    EXPECT_EQ(daemon_lock_read_owner(data_dir_), std::nullopt) << content;
  }
}

TEST(LockOwner, PathsWithoutUtf8FormWriteNothing) {
  LockOwner owner{7, fs::path("/run/\xff"), std::nullopt, std::nullopt};
  EXPECT_EQ(lock_owner_pretty_text(owner), "");
  owner.socket_path.reset();
  EXPECT_EQ(lock_owner_pretty_text(owner),
            "{\n  \"pid\": 7,\n  \"socket_path\": null,\n  \"exe_path\": null,\n"
            "  \"start_time\": null\n}");
}

TEST(LockOwner, DecodingFollowsTheRecordRules) {
  const LockOwner full{12, fs::path("/s"), fs::path("/e"), 13};
  const LockOwner pid_only{12, std::nullopt, std::nullopt, std::nullopt};
  const struct {
    std::string input;
    std::optional<LockOwner> owner;
    std::string failure;
  } cases[] = {
      {lock_owner_pretty_text(full), full, ""},
      {R"({"pid":12})", pid_only, ""},
      {R"({"start_time":null,"pid":12,"other":[1,{"x":2}]})", pid_only, ""},
      {R"([12,"/s","/e",13])", full, ""},
      {" [12,null,null,null]\r\n\t", pid_only, ""},
      {"{}", std::nullopt, "missing field `pid` at line 1 column 2"},
      {R"({"pid":1,"pid":2})", std::nullopt, "duplicate field `pid` at line 1 column 15"},
      {R"({"pid":4294967296})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"pid":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"({"pid":1.0})", std::nullopt,
       "invalid type: floating point `1.0`, expected u32 at line 1 column 10"},
      {R"({"pid":1,"exe_path":5})", std::nullopt,
       "invalid type: integer `5`, expected a string at line 1 column 21"},
      {R"([12,null,null])", std::nullopt,
       "invalid length 3, expected struct LockOwner with 4 elements at line 1 column 14"},
      {R"([12,null,null,null,5])", std::nullopt, "trailing characters at line 1 column 20"},
      {R"({"pid":1} {"pid":2})", std::nullopt, "trailing characters at line 1 column 11"},
      {R"("pid")", std::nullopt,
       "invalid type: string \"pid\", expected struct LockOwner at line 1 column 5"},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    const auto decoded = lock_owner_from_json(c.input);
    if (c.owner) {
      ASSERT_TRUE(decoded.has_value()) << c.input << ": " << decoded.error().display();
      EXPECT_EQ(*decoded, *c.owner) << c.input;
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.input;
      EXPECT_EQ(decoded.error().display(), c.failure) << c.input;
    }
  }
}

}  // namespace
}  // namespace orb::proto
