// Whole-file digests must match what any other BLAKE3 implementation computes, on
// every code path this CPU can run and however the file is cut into read buffers.
#include "orb/proto/blake3.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "blake3_internal.h"

namespace orb::proto {
namespace {

using blake3_detail::Backend;
using blake3_detail::ScopedBackend;

// Byte i of a test input is i % 251: a period that never lines up with blocks or
// chunks.
std::vector<std::uint8_t> pattern_input(std::size_t len) {
  std::vector<std::uint8_t> data(len);
  for (std::size_t i = 0; i < len; ++i)
    data[i] = static_cast<std::uint8_t>(i % 251);
  return data;
}

std::vector<std::uint8_t> random_input(std::size_t len, std::mt19937_64& rng) {
  std::vector<std::uint8_t> data(len);
  for (auto& b : data)
    b = static_cast<std::uint8_t>(rng());
  return data;
}

std::vector<Backend> supported_backends() {
  std::vector<Backend> out;
  for (Backend b : blake3_detail::kAllBackends) {
    if (blake3_detail::backend_supported(b)) out.push_back(b);
  }
  return out;
}

struct KnownDigest {
  std::size_t len;
  const char* hex;
};

// Produced once with b3sum over pattern_input(len).
constexpr KnownDigest kKnownDigests[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b"},
    {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98"},
    {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
    {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
    {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
    {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {65536, "68d647e619a930e7b1082f74f334b0c65a315725569bdc123f0ee11881717bfe"},
    {65537, "7c99f9840a73dfcb6e5bfe4ff6d1558acab7e015640790c26411818bdbe17eca"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
    {1048576 + 17, "3d54bb0bda4e08dd512d5a9b0651535ebd69de2aec4216ff1ce9dda252184296"},
    {3 * 1048576 + 1000, "e6a0e027cc785a2f599feebf8806b7b195b438865fdb71aff03eae81e40a911e"},
};

TEST(Blake3, MatchesKnownDigestsOnEveryBackend) {
  for (Backend backend : supported_backends()) {
    ScopedBackend pin(backend);
    ASSERT_TRUE(pin.ok());
    for (const auto& known : kKnownDigests) {
      SCOPED_TRACE(testing::Message()
                   << blake3_detail::backend_name(backend) << " len " << known.len);
      const auto data = pattern_input(known.len);
      EXPECT_EQ(blake3_hex(blake3_hash(data)), known.hex);
    }
  }
}

TEST(Blake3, TextOverloadsHashTheSameBytes) {
  const std::string text = "abc";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  EXPECT_EQ(blake3_hex(blake3_hash(text)),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(blake3_hash(text), blake3_hash(bytes));
  Blake3Hasher hasher;
  hasher.update(std::string_view("ab"));
  hasher.update(std::span<const std::uint8_t>(bytes).subspan(2));
  EXPECT_EQ(hasher.finalize(), blake3_hash(bytes));
}

TEST(Blake3, HexIsLowerCaseAndCoversEveryByte) {
  Blake3Digest digest;
  for (std::size_t i = 0; i < digest.size(); ++i)
    digest[i] = static_cast<std::uint8_t>(i * 8 + 7);
  EXPECT_EQ(blake3_hex(digest), "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
}

// How a reader might cut a file into update() calls.
struct SplitStrategy {
  const char* name;
  std::size_t min_piece;
  std::size_t max_piece;
};

constexpr SplitStrategy kSplitStrategies[] = {
    {"tiny pieces", 1, 70},
    {"about a chunk", 1000, 1050},
    {"exactly one chunk", 1024, 1024},
    {"exactly one block", 64, 64},
    {"anything up to 200 KiB", 1, 200 * 1024},
    {"64 KiB buffers", 64 * 1024, 64 * 1024},
    {"large uneven buffers", 60 * 1024, 140 * 1024},
};

TEST(Blake3, ArbitrarySplitPointsGiveTheOneShotDigest) {
  // The two longest known inputs, so the expected digest does not come from the code
  // under test.
  const KnownDigest cases[] = {kKnownDigests[std::size(kKnownDigests) - 2],
                               kKnownDigests[std::size(kKnownDigests) - 1]};
  std::mt19937_64 rng(0x5eed);
  for (Backend backend : supported_backends()) {
    ScopedBackend pin(backend);
    for (const auto& known : cases) {
      const auto data = pattern_input(known.len);
      for (const auto& strategy : kSplitStrategies) {
        // Odd offsets first, so later pieces also start off chunk boundaries.
        for (std::size_t lead : {std::size_t{0}, std::size_t{1}, std::size_t{1023}}) {
          SCOPED_TRACE(testing::Message() << blake3_detail::backend_name(backend) << " len "
                                          << known.len << ' ' << strategy.name << " lead " << lead);
          std::uniform_int_distribution<std::size_t> piece(strategy.min_piece, strategy.max_piece);
          Blake3Hasher hasher;
          const std::span<const std::uint8_t> all(data);
          hasher.update(all.first(lead));
          for (std::size_t at = lead; at < all.size();) {
            const std::size_t n = std::min(piece(rng), all.size() - at);
            hasher.update(all.subspan(at, n));
            at += n;
          }
          EXPECT_EQ(blake3_hex(hasher.finalize()), known.hex);
        }
      }
    }
  }
}

TEST(Blake3, EveryBackendAgreesWithPortableOnRandomInputs) {
  std::mt19937_64 rng(42);
  std::vector<std::size_t> lengths;
  std::uniform_int_distribution<std::size_t> small(0, 20 * 1024);
  std::uniform_int_distribution<std::size_t> large(20 * 1024, 600 * 1024);
  for (int i = 0; i < 60; ++i)
    lengths.push_back(small(rng));
  for (int i = 0; i < 12; ++i)
    lengths.push_back(large(rng));
  for (std::size_t len : lengths) {
    const auto data = random_input(len, rng);
    Blake3Digest expected;
    {
      ScopedBackend pin(Backend::kPortable);
      expected = blake3_hash(data);
    }
    for (Backend backend : supported_backends()) {
      ScopedBackend pin(backend);
      SCOPED_TRACE(testing::Message() << blake3_detail::backend_name(backend) << " len " << len);
      EXPECT_EQ(blake3_hash(data), expected);
    }
  }
}

// The hasher never reaches 2^32 chunks in a test, so the lane counters (and the carry
// into their high word) are checked on hash_many itself, for every lane count that
// splits differently between the wide and narrow paths.
TEST(Blake3, HashManyMatchesPortableForEveryLaneCount) {
  struct Shape {
    const char* name;
    std::size_t blocks;
    std::uint64_t counter;
    bool increment;
    std::uint8_t flags, start, end;
  };
  using namespace blake3_detail;
  const Shape shapes[] = {
      {"chunks", kBlocksPerChunk, 0, true, 0, kChunkStart, kChunkEnd},
      {"chunks across 2^32", kBlocksPerChunk, (std::uint64_t{1} << 32) - 5, true, 0, kChunkStart,
       kChunkEnd},
      {"chunks at a high counter", 3, 0x0123456789abcdefULL, true, 0, kChunkStart, kChunkEnd},
      {"parents", 1, 0, false, kParent, 0, 0},
      {"fixed counter, all flags", 2, 0xfffffffeULL, false, kParent, kChunkStart,
       kChunkEnd | kRoot},
  };
  std::mt19937_64 rng(7);
  std::uint32_t key[8];
  for (auto& w : key)
    w = static_cast<std::uint32_t>(rng());
  for (const auto& shape : shapes) {
    for (std::size_t count = 0; count <= 35; ++count) {
      const auto data = random_input(count * shape.blocks * kBlockLen + 1, rng);
      std::vector<const std::uint8_t*> inputs;
      // Inputs in reverse memory order: lanes must follow the pointers, not the layout.
      for (std::size_t i = 0; i < count; ++i) {
        inputs.push_back(data.data() + 1 + (count - 1 - i) * shape.blocks * kBlockLen);
      }
      std::vector<std::uint8_t> expected(count * 32 + 1, 0xaa);
      hash_many_portable(inputs.data(), count, shape.blocks, key, shape.counter, shape.increment,
                         shape.flags, shape.start, shape.end, expected.data());
#if defined(__x86_64__)
      const std::pair<Backend, HashManyFn> paths[] = {{Backend::kSse41, hash_many_sse41},
                                                      {Backend::kAvx2, hash_many_avx2},
                                                      {Backend::kAvx512, hash_many_avx512}};
#else
      const std::pair<Backend, HashManyFn> paths[] = {{Backend::kPortable, hash_many_portable}};
#endif
      for (const auto& [backend, fn] : paths) {
        if (!backend_supported(backend)) continue;
        SCOPED_TRACE(testing::Message()
                     << backend_name(backend) << ' ' << shape.name << " count " << count);
        std::vector<std::uint8_t> got(count * 32 + 1, 0xaa);
        fn(inputs.data(), count, shape.blocks, key, shape.counter, shape.increment, shape.flags,
           shape.start, shape.end, got.data());
        EXPECT_EQ(got, expected);  // the trailing sentinel byte catches overruns
      }
    }
  }
}

TEST(Blake3, FinalizeLeavesTheHasherUsable) {
  // Prefixes ending inside a block, on a block, on a chunk and on wide subtrees, so
  // finalize() runs from each kind of state and hashing resumes from it.
  const std::size_t prefixes[] = {0, 1, 64, 1000, 1024, 2048, 3072, 65536, 65536 + 5, 131072};
  const auto data = pattern_input(300 * 1024 + 3);
  const std::span<const std::uint8_t> all(data);
  const Blake3Digest whole = blake3_hash(all);
  for (Backend backend : supported_backends()) {
    ScopedBackend pin(backend);
    for (std::size_t prefix : prefixes) {
      SCOPED_TRACE(testing::Message()
                   << blake3_detail::backend_name(backend) << " prefix " << prefix);
      Blake3Hasher hasher;
      hasher.update(all.first(prefix));
      const Blake3Digest first = hasher.finalize();
      EXPECT_EQ(first, blake3_hash(all.first(prefix)));
      EXPECT_EQ(hasher.finalize(), first);
      hasher.update(all.subspan(prefix));
      EXPECT_EQ(hasher.finalize(), whole);
    }
  }
}

TEST(Blake3, ResetStartsOver) {
  const auto data = pattern_input(5000);
  Blake3Hasher hasher;
  hasher.update(data);
  hasher.reset();
  EXPECT_EQ(blake3_hex(hasher.finalize()),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  hasher.update(data);
  EXPECT_EQ(hasher.finalize(), blake3_hash(data));
}

TEST(Blake3, BackendSwitchRejectsUnsupportedAndRestores) {
  const Backend before = blake3_detail::active_backend();
  EXPECT_EQ(before, blake3_detail::best_backend());
  EXPECT_TRUE(blake3_detail::backend_supported(Backend::kPortable));
  for (Backend backend : blake3_detail::kAllBackends) {
    {
      ScopedBackend pin(backend);
      EXPECT_EQ(pin.ok(), blake3_detail::backend_supported(backend));
      EXPECT_EQ(blake3_detail::active_backend(), pin.ok() ? backend : before);
    }
    EXPECT_EQ(blake3_detail::active_backend(), before);
  }
}

}  // namespace
}  // namespace orb::proto

namespace orb::proto {
namespace {

// An input cut into bytes fed to update() and subtrees made apart, taken in input order.
struct SubtreeCut {
  std::size_t prefix;                 // bytes fed first, one chunk per update()
  std::vector<std::size_t> subtrees;  // chunks of each subtree, one after the other
  std::size_t tail;                   // bytes fed last
};

TEST(Blake3, SubtreesMadeApartGiveTheOneShotDigest) {
  constexpr std::size_t kChunk = kBlake3ChunkLen;
  const std::vector<SubtreeCut> cuts = {
      {0, {2}, 0},                 // the subtree is the whole input
      {0, {256}, 0},               // the largest subtree, the whole input
      {0, {256}, 1},               // the root is a parent of the subtree and one byte
      {0, {4, 4}, 0},              // two subtrees, the input ending on the second
      {0, {256, 256, 256}, 300},   // subtrees merging as the chunk count grows
      {2 * kChunk, {2}, 5},          // a held-back whole chunk before the first subtree
      {4 * kChunk, {4, 8}, kChunk},  // subtrees of two sizes, then a whole last chunk
      {256 * kChunk, {256}, 2 * kChunk + 7},
      {512 * kChunk, {256, 256}, 0},  // as a resumed send adds its chunks
  };
  for (Backend backend : supported_backends()) {
    ScopedBackend pin(backend);
    for (const SubtreeCut& cut : cuts) {
      std::size_t total = cut.prefix + cut.tail;
      for (std::size_t chunks : cut.subtrees) total += chunks * kChunk;
      const auto data = pattern_input(total);
      Blake3Hasher hasher;
      for (std::size_t fed = 0; fed < cut.prefix; fed += kChunk)
        hasher.update(std::span(data.data() + fed, std::min(kChunk, cut.prefix - fed)));
      std::size_t at = cut.prefix;
      for (std::size_t chunks : cut.subtrees) {
        const auto subtree =
            Blake3Hasher::hash_subtree(std::span(data.data() + at, chunks * kChunk), at / kChunk);
        EXPECT_TRUE(hasher.add_subtree(subtree)) << at;
        at += chunks * kChunk;
      }
      hasher.update(std::span(data.data() + at, cut.tail));
      EXPECT_EQ(hasher.finalize(), blake3_hash(data))
          << "prefix " << cut.prefix << ", tail " << cut.tail << ", "
          << blake3_detail::backend_name(backend);
    }
  }
}

TEST(Blake3, SubtreeElsewhereThanTheInputsEndIsRefused) {
  const auto data = pattern_input(8 * kBlake3ChunkLen + 10);
  const auto subtree =
      Blake3Hasher::hash_subtree(std::span(data.data() + 4 * kBlake3ChunkLen, 4 * kBlake3ChunkLen), 4);
  // Cases: bytes fed so far → whether the subtree at chunk 4 is taken.
  const std::vector<std::pair<std::size_t, bool>> cases = {
      {0, false}, {3 * kBlake3ChunkLen, false}, {4 * kBlake3ChunkLen - 1, false},
      {4 * kBlake3ChunkLen, true}, {4 * kBlake3ChunkLen + 1, false}, {8 * kBlake3ChunkLen, false}};
  for (const auto& [fed, taken] : cases) {
    Blake3Hasher hasher;
    hasher.update(std::span(data.data(), fed));
    const Blake3Digest before = hasher.finalize();
    EXPECT_EQ(hasher.add_subtree(subtree), taken) << fed;
    if (!taken) {
      EXPECT_EQ(hasher.finalize(), before) << "a refused subtree leaves the hasher as it was";
    }
  }
}

// The Debian b3sum tool on random files around chunk and tree boundaries.
TEST(Blake3AgainstTool, RandomFilesMatchB3sum) {
  if (std::system("command -v b3sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum is not installed";
  const std::string path = ::testing::TempDir() + "blake3-random-" + std::to_string(::getpid());
  std::mt19937_64 random(12345);
  for (std::size_t size : {std::size_t{1}, std::size_t{1023}, std::size_t{1024}, std::size_t{1025},
                           std::size_t{8191}, std::size_t{65537}, std::size_t{1048576 + 3},
                           std::size_t{5 * 1048576 - 1}}) {
    std::string data(size, '\0');
    for (auto& byte : data) byte = static_cast<char>(random());
    {
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      file.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    std::string output;
    {
      FILE* pipe = ::popen(("b3sum --num-threads 1 --no-names " + path).c_str(), "r");
      ASSERT_NE(pipe, nullptr);
      char buffer[128];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
      ASSERT_EQ(::pclose(pipe), 0);
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    EXPECT_EQ(blake3_hex(blake3_hash(data)), output) << size;
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace orb::proto
