/*
 * Builds whole-buffer reads and writes on top of stream calls that may move fewer bytes than
 * asked. The loops advance their spans by the count each call reports and stop on an error or a
 * count of zero. The remaining methods are plain fallbacks for streams that have nothing better
 * for gathered, acknowledged or owned writes.
 */
#include "orb/share/transfer/byte_stream.h"

#include <algorithm>

namespace orb::share {

boost::asio::awaitable<IoResult<ExactRead>> read_exact(ByteReader& reader,
                                                       std::span<std::uint8_t> destination) {
  std::size_t filled = 0;
  while (filled < destination.size()) {
    auto got = co_await reader.read(destination.subspan(filled));
    if (!got) co_return tl::unexpected(std::move(got.error()));
    // A count of zero is the end of the stream. Ended also covers a partly filled destination, and
    // how much was filled is not reported.
    if (*got == 0) co_return ExactRead::Ended;
    filled += *got;
  }
  co_return ExactRead::Complete;
}

boost::asio::awaitable<IoResult<void>> write_all(ByteWriter& writer,
                                                 std::span<const std::uint8_t> source) {
  std::size_t written = 0;
  while (written < source.size()) {
    auto took = co_await writer.write(source.subspan(written));
    if (!took) co_return tl::unexpected(std::move(took.error()));
    // Without this check a writer that accepts nothing would keep the loop spinning forever.
    if (*took == 0) {
      co_return tl::unexpected(proto::IoError::of_kind(proto::IoErrorKind::WriteZero));
    }
    written += *took;
  }
  co_return IoResult<void>{};
}

boost::asio::awaitable<IoResult<std::size_t>> PeerStream::write_gather(
    std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  // Sends from one span at a time, so the count may be short of both together; write_all_gather
  // loops to send the rest.
  co_return co_await write(first.empty() ? second : first);
}

IoResult<std::optional<std::size_t>> PeerStream::try_write_gather(std::span<const std::uint8_t>,
                                                                  std::span<const std::uint8_t>) {
  // An empty optional inside a success is distinct from both an error and a count of zero.
  return std::optional<std::size_t>();
}

boost::asio::awaitable<IoResult<void>> write_all_gather(PeerStream& stream,
                                                        std::span<const std::uint8_t> first,
                                                        std::span<const std::uint8_t> second) {
  while (!first.empty() || !second.empty()) {
    auto took = co_await stream.write_gather(first, second);
    if (!took) co_return tl::unexpected(std::move(took.error()));
    if (*took == 0) {
      co_return tl::unexpected(proto::IoError::of_kind(proto::IoErrorKind::WriteZero));
    }
    std::size_t count = *took;
    // The count runs across both spans: with 10 and 100 bytes left and 30 taken, first loses 10
    // and second loses 20.
    const std::size_t from_first = std::min(count, first.size());
    first = first.subspan(from_first);
    count -= from_first;
    second = second.subspan(std::min(count, second.size()));
  }
  co_return IoResult<void>{};
}

boost::asio::awaitable<void> QuicSendHalf::wait_acknowledged() {
  co_return;
}

boost::asio::awaitable<IoResult<void>> QuicSendHalf::write_owned(
    std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) {
  auto written = co_await write_all(*this, bytes);
  // The owner is held through the whole write, since bytes may view its memory, and let go before
  // the result is handed back.
  owner.reset();
  co_return written;
}

}  // namespace orb::share
