// The send and receive halves of a QUIC stream of the QUIC transport as the transfer
// code's QUIC half interfaces: the same failures (a peer reset or stop is a connection
// reset, a lost connection is not connected), the same drop rules (an unfinished send
// half is reset, a receive half dropped before its end is stopped).
#pragma once

#include <memory>

#include "orb/mesh/quic/endpoint.h"
#include "orb/share/transfer/byte_stream.h"

namespace orb::share {

class QuicStreamSendHalf final : public QuicSendHalf {
 public:
  explicit QuicStreamSendHalf(std::unique_ptr<mesh::QuicSendStream> stream)
      : stream_(std::move(stream)) {}
  boost::asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> source) override;
  boost::asio::awaitable<IoResult<void>> write_owned(std::shared_ptr<const void> owner,
                                                     std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<IoResult<void>> finish() override;
  void reset(std::uint64_t error_code) override { stream_->reset(error_code); }
  boost::asio::awaitable<void> wait_acknowledged() override;
  mesh::QuicSendStream& stream() { return *stream_; }

 private:
  std::unique_ptr<mesh::QuicSendStream> stream_;
};

class QuicStreamRecvHalf final : public QuicRecvHalf {
 public:
  explicit QuicStreamRecvHalf(std::unique_ptr<mesh::QuicRecvStream> stream)
      : stream_(std::move(stream)) {}
  boost::asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> destination) override;
  IoResult<std::optional<std::size_t>> try_read(std::span<std::uint8_t> destination) override {
    return stream_->try_read(destination);
  }
  void stop(std::uint64_t error_code) override { stream_->stop(error_code); }

 private:
  std::unique_ptr<mesh::QuicRecvStream> stream_;
};

}  // namespace orb::share
