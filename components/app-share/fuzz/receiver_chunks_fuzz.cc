// A hostile sender after an accepted offer with a proven key: the real handshake, an offer
// whose size and compression come from the input, then frames from the input, each Chunk
// payload sealed under the session key at its place so that decoding is reached. Whatever
// arrives, no file in the save folder may be longer than offered.
//
// Input: u16 file size, u8 flags (bit 0: zstd), then frames of [u8 type][u16 length][bytes].
#include <stdlib.h>

#include <filesystem>

#include "../tests/receiver_rig.h"
#include "fuzz_support.h"

namespace {

using namespace orb::share;

testing::ReceiverRig& rig() {
  static orb::rt::SteadyClock clock;
  static char pattern[] = "/tmp/recv-fuzz-XXXXXX";
  // Never destroyed: its checkpoint writer must not outlive the logger at exit.
  static auto* instance = new testing::ReceiverRig(::mkdtemp(pattern), clock);
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  auto& r = rig();
  std::error_code ignored;
  std::filesystem::remove_all(r.save_dir, ignored);
  std::filesystem::create_directories(r.save_dir, ignored);
  const std::uint64_t file_size = data[0] | (std::uint64_t{data[1]} << 8);
  TransferOffer offer = testing::offer_for("f.bin", file_size, r.sender->id, 4096);
  if (data[2] & 1) offer.compression = Compression::Zstd;
  const std::vector<std::uint8_t> rest(data + 3, data + size);

  (void)r.run([&](testing::ScriptedSender& s) -> boost::asio::awaitable<void> {
    const bool proven = co_await s.handshake();
    if (!proven) co_return;
    co_await s.offer(offer);
    auto answer = co_await s.read();
    if (!answer) co_return;
    std::uint64_t seq = 0;
    std::size_t at = 0;
    while (at + 3 <= rest.size()) {
      const auto type = static_cast<MessageType>(rest[at] % 12);
      const std::size_t len = std::min<std::size_t>(rest[at + 1] | (rest[at + 2] << 8),
                                                    rest.size() - at - 3);
      const std::span<const std::uint8_t> payload(rest.data() + at + 3, len);
      at += 3 + len;
      if (type == MessageType::Chunk) {
        co_await s.chunk(seq++, payload, 0, offer.compression);
      } else {
        co_await s.send(type, payload);
      }
    }
    // The rig closes the sender's side now, so an input that stops short ends the
    // receive at once instead of waiting out the stall limit.
  });
  for (const auto& entry : std::filesystem::recursive_directory_iterator(r.save_dir, ignored)) {
    if (entry.is_regular_file(ignored) && entry.file_size(ignored) > file_size) __builtin_trap();
  }
  return 0;
}
