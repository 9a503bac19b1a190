/*
 * Checks hashing of received data from three sources: an already fed BLAKE3 hasher, a read
 * callback and a real file. The callback tests watch how `hash_prefix_from` splits its reads and
 * when it stops. The file tests write known bytes to a temporary directory and run
 * `partial_file_check` on a thread pool, or position a descriptor themselves. In each case the
 * hasher's final digest is compared with a one-shot hash of the bytes that should have gone in.
 */
#include "orb/share/chunk/file_hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <fstream>

#include "coroutine_run.h"
#include "support/temp_dir.h"

namespace orb::share {
namespace {

using testing::run_to_end;

// `i * 7` alone repeats every 256 bytes, which would make blocks at aligned offsets look alike.
// The `i / 251` term shifts them: byte 0 is 0, while byte 262144 is 20, so a step read from the
// wrong place changes the hash.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

// The stream is a temporary, so it is flushed and closed before the path is returned and the file
// can be read at once.
std::filesystem::path write_file(const orb::test::TempDir& dir, std::string_view name,
                                 const std::vector<std::uint8_t>& bytes) {
  const auto path = dir / name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

TEST(VerifyFileHash, EqualHashesPassAndOneDifferentByteIsAMismatchAnnouncedFirst) {
  proto::Blake3Hasher hasher;
  hasher.update("received bytes");
  proto::Blake3Digest announced = proto::blake3_hash("received bytes");
  EXPECT_TRUE(verify_file_hash(hasher, announced));

  // Taken before the flip below, because `announced` is changed in place and the hasher still
  // stands for the old value.
  const std::string actual_hex = proto::blake3_hex(announced);
  // Flipping one bit of the last byte catches a comparison that stops early.
  announced[31] ^= 0x01;
  const auto mismatch = verify_file_hash(hasher, announced);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), ShareError::Kind::HashMismatch);
  EXPECT_EQ(mismatch.error().text(), proto::blake3_hex(announced));
  EXPECT_EQ(mismatch.error().actual_hash(), actual_hex);
  EXPECT_EQ(mismatch.error().text().size(), 64u);
  EXPECT_NE(mismatch.error().text(), mismatch.error().actual_hash());
}

TEST(HashPrefix, ReadsInQuarterMebibyteStepsUpToTheCount) {
  const auto file = pattern(700000);
  std::vector<std::size_t> asked;
  std::size_t position = 0;
  const PrefixReadFn read =
      [&](std::span<std::uint8_t> destination) -> tl::expected<std::size_t, proto::IoError> {
    asked.push_back(destination.size());
    // Past the end this becomes 0, the callback's way of saying that the source has ended.
    const std::size_t count = std::min(destination.size(), file.size() - position);
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(position), count, destination.begin());
    position += count;
    return count;
  };
  proto::Blake3Hasher hasher;
  EXPECT_EQ(hash_prefix_from(read, 600000, hasher), 600000u);
  // 262144 + 262144 + 75712 = 600000: the last request is cut to what is left of the count, not to
  // what the source still has.
  EXPECT_EQ(asked, (std::vector<std::size_t>{262144, 262144, 75712}));
  EXPECT_EQ(hasher.finalize(), proto::blake3_hash(std::span(file.data(), 600000)));
}

TEST(HashPrefix, AShortSourceStopsAtItsEndAndAFailedReadIsReturned) {
  int calls = 0;
  const PrefixReadFn short_source =
      [&](std::span<std::uint8_t> destination) -> tl::expected<std::size_t, proto::IoError> {
    // The first call gives 10 bytes and later ones give 0, so a short read alone does not end the
    // loop; the zero does.
    if (calls++ > 0) return 0;
    std::fill(destination.begin(), destination.begin() + 10, 0x5a);
    return 10;
  };
  proto::Blake3Hasher hasher;
  EXPECT_EQ(hash_prefix_from(short_source, 100, hasher), 10u);
  EXPECT_EQ(hasher.finalize(), proto::blake3_hash(std::string(10, '\x5a')));

  const PrefixReadFn failing =
      [](std::span<std::uint8_t>) -> tl::expected<std::size_t, proto::IoError> {
    return tl::unexpected(proto::IoError::from_errno(EIO));
  };
  EXPECT_EQ(hash_prefix_from(failing, 100, hasher).error(), proto::IoError::from_errno(EIO));
}

TEST(PartialFileCheck, HashesTheFirstBytesOfAFileOnTheBlockingPool) {
  orb::test::TempDir dir("wire-hash");
  const auto bytes = pattern(300000);
  const auto path = write_file(dir, "partial", bytes);
  boost::asio::thread_pool pool(1);

  proto::Blake3Hasher hasher;
  // One byte more than a 262144-byte step, so the count ends just past a step's edge.
  EXPECT_EQ(run_to_end(partial_file_check(pool, path, 262145, hasher)), 262145u);
  EXPECT_EQ(hasher.finalize(), proto::blake3_hash(std::span(bytes.data(), 262145)));

  proto::Blake3Hasher whole;
  EXPECT_EQ(run_to_end(partial_file_check(pool, path, 1 << 30, whole)), bytes.size())
      << "a count beyond the file gives the file's size";
  EXPECT_EQ(whole.finalize(), proto::blake3_hash(bytes));
}

TEST(PartialFileCheck, CountZeroTouchesNothingAndAMissingFileIsIo) {
  orb::test::TempDir dir("wire-hash");
  boost::asio::thread_pool pool(1);
  proto::Blake3Hasher hasher;
  hasher.update("kept");
  // The path does not exist, so a result of 0 shows that no open was tried.
  EXPECT_EQ(run_to_end(partial_file_check(pool, dir / "absent", 0, hasher)), 0u);

  const auto missing = run_to_end(partial_file_check(pool, dir / "absent", 10, hasher));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory");
  EXPECT_EQ(hasher.finalize(), proto::blake3_hash("kept")) << "a failure leaves the hasher alone";
}

TEST(HashPrefixOfDescriptor, ReadsFromTheDescriptorsPosition) {
  orb::test::TempDir dir("wire-hash");
  const auto bytes = pattern(1000);
  const auto path = write_file(dir, "file", bytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Hashing starts where the descriptor stands, so 50 bytes from here are bytes 100 to 149 of the
  // file.
  ASSERT_EQ(::lseek(fd, 100, SEEK_SET), 100);
  proto::Blake3Hasher hasher;
  EXPECT_EQ(hash_prefix_of_descriptor(fd, 50, hasher), 50u);
  EXPECT_EQ(hasher.finalize(), proto::blake3_hash(std::span(bytes.data() + 100, 50)));
  ::close(fd);
}

}  // namespace
}  // namespace orb::share
