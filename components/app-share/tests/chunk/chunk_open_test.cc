/*
 * Checks that chunk_open() turns a wire chunk back into the plain bytes due at its place in a
 * file, and refuses anything else with an exact message. One test feeds it from the real send
 * pipeline, a table then varies position, suite, key and payload, and the last two cover buffer
 * reuse and the length arithmetic. Apart from that arithmetic, the tests share a file of three
 * full chunks and a 100-byte tail, so sequence 3 is the short chunk and sequence 4 lies past the
 * end.
 */
#include "orb/share/chunk/chunk_open.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "coroutine_run.h"
#include "orb/crypto/chunk_seal.h"
#include "orb/share/chunk/send_pipeline.h"
#include "support/temp_dir.h"

namespace orb::share {
namespace {

using Bytes = std::vector<std::uint8_t>;
using crypto::CipherSuite;

constexpr std::uint32_t kChunk = 4096;
constexpr std::uint64_t kFileSize = 3 * kChunk + 100;  // chunk 3 holds 100 bytes

// Neighbouring seeds give keys that differ in every byte: key_of(1) runs from 1 to 32 and
// key_of(2) from 2 to 33.
constexpr std::array<std::uint8_t, 32> key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}
constexpr auto kKey = key_of(1);

// The fixed generator seed makes each call return the same bytes for the same size, so a failing
// run can be repeated exactly.
Bytes file_bytes(std::size_t size) {
  std::mt19937 generator(3);
  Bytes bytes(size);
  // Half text, half noise, so that zstd has something to do and something to keep.
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = i % 2 == 0 ? static_cast<std::uint8_t>('a' + i % 13)
                          : static_cast<std::uint8_t>(generator());
  return bytes;
}

// A single-segment frame whose header declares 1 GiB but holds four raw bytes.
Bytes frame_declaring_1_gib() {
  Bytes frame = {0x28, 0xB5, 0x2F, 0xFD, 0xA0};  // magic; 4-byte content size, single segment
  // Written low byte first below, so the four size bytes are 00 00 00 40.
  const std::uint32_t declared = 1u << 30;
  for (int i = 0; i < 4; ++i)
    frame.push_back(static_cast<std::uint8_t>(declared >> (8 * i)));
  // Works out to 1 + 32 = 33, which fits in the first of the three block header bytes; the other
  // two are therefore written as 0.
  const std::uint32_t block = 1 | (0 << 1) | (4 << 3);  // last, raw, 4 bytes
  frame.insert(frame.end(), {static_cast<std::uint8_t>(block), 0, 0, 'a', 'b', 'c', 'd'});
  return frame;
}

// What a sender puts on the wire for `plain`: compressed, then sealed at the position.
Bytes wire_chunk(const Bytes& plain, Compression compression, std::optional<CipherSuite> suite,
                 std::uint32_t file_index, std::uint64_t seq) {
  // The compression call fills this buffer and the sealer then changes it in place, so the order
  // is the sender's: compress first, seal second. Without a suite the compressed bytes go out as
  // they are.
  ByteBuffer bytes;
  EXPECT_TRUE(zstd_compress_level3(compression, plain, bytes));
  if (suite) {
    EXPECT_TRUE((*chunk_sealer(*suite, kKey, file_index))(seq, bytes));
  }
  return Bytes(bytes.begin(), bytes.end());
}

// Leaves out the compression step, so a payload of the wrong length or a handmade frame can carry
// a valid seal and get past decryption to the later checks. The file index is fixed at 0, which
// the cases using it must match.
Bytes seal_raw(Bytes payload, CipherSuite suite, std::uint64_t seq) {
  ByteBuffer bytes(payload.begin(), payload.end());
  EXPECT_TRUE((*chunk_sealer(suite, kKey, 0))(seq, bytes));
  return Bytes(bytes.begin(), bytes.end());
}

// Takes the wording from the crypto library's own failure value, so the table depends on the suite
// and not on a copied message.
std::string decrypt_failure(CipherSuite suite) {
  return ShareError::crypto(crypto::aead_open_failure(suite).display()).display();
}

TEST(ChunkOpen, OpensWhatTheSendPipelineSealed) {
  test::TempDir dir("chunk-open");
  const Bytes content = file_bytes(kFileSize);
  {
    // The inner scope closes the stream, which flushes the content to disk before the pipeline
    // opens the file.
    std::ofstream out(dir / "file", std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
  }
  boost::asio::thread_pool blocking(2);
  for (auto suite : {CipherSuite::ChaCha20Poly1305, CipherSuite::Aes256Gcm}) {
    for (auto compression : {Compression::None, Compression::Zstd}) {
      SCOPED_TRACE(std::string(crypto::cipher_suite_name(suite)) +
                   (compression == Compression::Zstd ? " zstd" : " plain"));
      // Built anew in each round because the coroutine below moves it into the pipeline.
      SendPipelineParams params;
      params.path = dir / "file";
      params.file_size = kFileSize;
      params.chunk_size = kChunk;
      params.compression = compression;
      // The file index 2 must equal the one given to the opener below, since a chunk sealed for
      // one file does not open as another's.
      params.sealer = chunk_sealer(suite, kKey, 2);
      params.blocking = &blocking;
      ChunkOpener opener{ChunkBufferPool::for_pipeline(4, kChunk),
                         ChunkCipher{suite, kKey},
                         compression,
                         2,
                         kChunk,
                         kFileSize};
      // The captures live in the lambda object and not in the coroutine's frame, so body has to
      // stay alive until run_to_end returns.
      auto body = [&]() -> boost::asio::awaitable<Bytes> {
        Bytes received;
        auto pipeline = co_await send_pipeline_start(std::move(params));
        for (;;) {
          auto next = co_await send_pipeline_next(*pipeline);
          // Stops on an error as well as at the normal end. An error is not reported here but
          // shows up as missing bytes in the final comparison with content.
          if (!next || !*next) break;
          auto opened = chunk_open(opener, (*next)->sequence, (*next)->buffer);
          EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
          if (opened)
            received.insert(received.end(), opened->data(), opened->data() + opened->size());
        }
        co_await send_pipeline_close(*pipeline);
        co_return received;
      };
      EXPECT_EQ(testing::run_to_end(body()), content);
    }
  }
}

// Each case opens one wire chunk with its own opener settings and compares either the plain bytes
// or the full error text. Sealing parameters are in the wire_chunk or seal_raw call, opening
// parameters in the fields after it, so a mismatch between the two is what a decryption case
// tests.
TEST(ChunkOpen, RefusesWhatIsNotExactlyThatChunkOfThatFile) {
  const Bytes content = file_bytes(kFileSize);
  const Bytes chunk_one(content.begin() + kChunk, content.begin() + 2 * kChunk);
  const Bytes last(content.begin() + 3 * kChunk, content.end());
  Bytes flipped = wire_chunk(chunk_one, Compression::Zstd, CipherSuite::Aes256Gcm, 0, 1);
  // One changed bit inside the sealed bytes is enough to make authentication fail, so
  // decompression is never what reports it.
  flipped[7] ^= 0x01;
  const auto aes = CipherSuite::Aes256Gcm;
  const auto chacha = CipherSuite::ChaCha20Poly1305;
  const std::string uncompressed = "protocol error: an uncompressed frame of ";

  struct Case {
    std::string name;
    Bytes wire;
    std::uint64_t seq;
    Compression compression;
    CipherSuite suite;
    std::uint32_t file_index;
    std::array<std::uint8_t, 32> key;
    std::string failure;  // empty: opens to `plain`
    Bytes plain;
  };
  // The first two cases open. The next five fail decryption because the sequence, file index,
  // suite, key or a byte differs from what was sealed. The remaining six decrypt and then fail on
  // their length or frame: the file has 3 * 4096 + 100 = 12388 bytes, so sequence 3 is due 12388 -
  // 12288 = 100 bytes and sequence 4 is due none.
  const std::vector<Case> cases = {
      {"its own chunk", wire_chunk(chunk_one, Compression::Zstd, aes, 0, 1), 1, Compression::Zstd,
       aes, 0, kKey, "", chunk_one},
      {"the short last chunk", wire_chunk(last, Compression::None, chacha, 0, 3), 3,
       Compression::None, chacha, 0, kKey, "", last},
      {"opened as the next chunk",
       wire_chunk(chunk_one, Compression::Zstd, aes, 0, 1),
       2,
       Compression::Zstd,
       aes,
       0,
       kKey,
       decrypt_failure(aes),
       {}},
      {"opened as another file's chunk",
       wire_chunk(chunk_one, Compression::Zstd, aes, 0, 1),
       1,
       Compression::Zstd,
       aes,
       1,
       kKey,
       decrypt_failure(aes),
       {}},
      {"opened under the other suite",
       wire_chunk(chunk_one, Compression::Zstd, aes, 0, 1),
       1,
       Compression::Zstd,
       chacha,
       0,
       kKey,
       decrypt_failure(chacha),
       {}},
      {"opened under another key",
       wire_chunk(chunk_one, Compression::Zstd, aes, 0, 1),
       1,
       Compression::Zstd,
       aes,
       0,
       key_of(2),
       decrypt_failure(aes),
       {}},
      {"a flipped byte", flipped, 1, Compression::Zstd, aes, 0, kKey, decrypt_failure(aes), {}},
      {"uncompressed, one byte too many",
       seal_raw(Bytes(101, 'x'), chacha, 3),
       3,
       Compression::None,
       chacha,
       0,
       kKey,
       uncompressed + "101 bytes was offered where 100 were due",
       {}},
      {"uncompressed, one byte short",
       seal_raw(Bytes(99, 'x'), chacha, 3),
       3,
       Compression::None,
       chacha,
       0,
       kKey,
       uncompressed + "99 bytes was offered where 100 were due",
       {}},
      {"uncompressed bytes past the end of the file",
       seal_raw(Bytes(1, 'x'), chacha, 4),
       4,
       Compression::None,
       chacha,
       0,
       kKey,
       uncompressed + "1 bytes was offered where 0 were due",
       {}},
      {"a frame one byte too long",
       wire_chunk(Bytes(101, 'x'), Compression::Zstd, chacha, 0, 3),
       3,
       Compression::Zstd,
       chacha,
       0,
       kKey,
       "protocol error: zstd decompression failed: Destination buffer is too small",
       {}},
      {"a frame one byte short",
       wire_chunk(Bytes(99, 'x'), Compression::Zstd, chacha, 0, 3),
       3,
       Compression::Zstd,
       chacha,
       0,
       kKey,
       "protocol error: a frame decompressed to 99 bytes where the offer's geometry says 100",
       {}},
      {"a tiny frame declaring 1 GiB",
       seal_raw(frame_declaring_1_gib(), chacha, 0),
       0,
       Compression::Zstd,
       chacha,
       0,
       kKey,
       "protocol error: zstd decompression failed: Data corruption detected",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pool for each case starts created_count at zero, which the check at the end of the
    // loop relies on.
    auto pool = ChunkBufferPool::for_pipeline(4, kChunk);
    ChunkOpener opener{pool,     ChunkCipher{c.suite, c.key}, c.compression, c.file_index, kChunk,
                       kFileSize};
    PooledBuffer chunk = chunk_buffer_pool_take(pool);
    chunk.bytes().assign(c.wire.begin(), c.wire.end());
    auto opened = chunk_open(opener, c.seq, chunk);
    if (c.failure.empty()) {
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
      EXPECT_EQ(Bytes(opened->data(), opened->data() + opened->size()), c.plain);
      continue;
    }
    // A failed ASSERT leaves the whole test, so one wrongly accepted chunk also skips the cases
    // after it.
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().display(), c.failure);
    // A chunk that fails authentication must keep its sealed bytes untouched. The other failures
    // come after decryption, so their buffer is not compared.
    if (opened.error().kind() == ShareError::Kind::Crypto) {
      EXPECT_EQ(Bytes(chunk.data(), chunk.data() + chunk.size()), c.wire)
          << "buffer kept as sealed";
    }
    // Reached by refused cases only, as opened ones continue above. The wire bytes occupy one
    // buffer, which leaves at most one more for decompressed output.
    EXPECT_LE(pool->created_count(), 2u) << "no room beyond the chunk's own";
  }
}

TEST(ChunkOpen, AnUncompressedChunkStaysInItsBuffer) {
  auto pool = ChunkBufferPool::for_pipeline(4, kChunk);
  // With no cipher and no compression the length check is all that is left, and a full 4096 bytes
  // is what sequence 0 is due.
  ChunkOpener opener{pool, std::nullopt, Compression::None, 0, kChunk, kFileSize};
  PooledBuffer chunk = chunk_buffer_pool_take(pool);
  chunk.bytes().assign(kChunk, 0x5A);
  const std::uint8_t* storage = chunk.data();
  auto opened = chunk_open(opener, 0, chunk);
  ASSERT_TRUE(opened.has_value());
  // An equal address shows that the buffer was handed on and not copied.
  EXPECT_EQ(opened->data(), storage);
  EXPECT_EQ(pool->created_count(), 1u);
}

TEST(ChunkOpen, ExpectedLengthFollowsTheGeometryAndSaturates) {
  struct Case {
    std::uint32_t chunk_size;
    std::uint64_t file_size;
    std::uint64_t seq;
    std::uint64_t expected;
  };
  // With 10 bytes in chunks of 4, sequence 2 starts at 8 and has 2 bytes left, while sequence 3
  // would start at 12 and gets 0. The largest sequence overflows 64 bits when multiplied by the
  // chunk size and must still give 0. In the last row the chunk starts at 2^64 - 262144, which
  // leaves 262143 bytes up to the file size of 2^64 - 1.
  const Case cases[] = {
      {4, 10, 0, 4},
      {4, 10, 2, 2},
      {4, 10, 3, 0},
      {4, 12, 2, 4},
      {4, 0, 0, 0},
      {4, 10, UINT64_MAX, 0},
      {262144, UINT64_MAX, UINT64_MAX / 262144, 262143},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_open_expected_len(c.chunk_size, c.file_size, c.seq), c.expected)
        << c.chunk_size << " " << c.file_size << " " << c.seq;
  }
}

}  // namespace
}  // namespace orb::share
