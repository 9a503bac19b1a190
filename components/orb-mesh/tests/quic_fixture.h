// Keys, configurations and a small driver for QUIC endpoint tests: a device key pair
// from random bytes, and running a coroutine on a context until it ends or a bound
// passes (the bound is only a guard against a hang, never what a test measures).
#pragma once

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "orb/identity/device_identity.h"
#include "orb/mesh/quic/endpoint.h"
#include "orb/mesh/quic/stream.h"

namespace orb::mesh::testing {

namespace asio = boost::asio;

inline identity::DeviceSigningKey quic_test_key() {
  std::array<std::uint8_t, 32> secret{};
  randombytes_buf(secret.data(), secret.size());
  return identity::DeviceSigningKey::from_secret(secret);
}

inline QuicKey quic_public_key(const identity::DeviceSigningKey& key) {
  QuicKey public_key{};
  std::copy(key.public_key().begin(), key.public_key().end(), public_key.begin());
  return public_key;
}

// The same bytes on both sides without sending them twice: a xorshift stream.
struct ByteStream {
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  void fill(std::span<std::uint8_t> out) {
    for (auto& byte : out) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<std::uint8_t>(state);
    }
  }
};

// Writes `total` bytes of a ByteStream on `send` in 256 KiB owned pieces (each shown
// to `seen` first, when given), finishes it and waits for the peer's acknowledgement:
// "sent", or why not.
inline asio::awaitable<std::string> quic_write_byte_stream(
    QuicSendStream& send, std::size_t total,
    std::function<void(std::span<const std::uint8_t>)> seen = nullptr) {
  ByteStream source;
  for (std::size_t offset = 0; offset < total; offset += 1 << 18) {
    std::vector<std::uint8_t> piece(std::min<std::size_t>(1 << 18, total - offset));
    source.fill(piece);
    if (seen) seen(piece);
    auto wrote = co_await send.write_owned(std::move(piece));
    if (!wrote) co_return wrote.error().display();
  }
  if (!co_await send.finish()) co_return "finish failed";
  co_await quic_wait_stream_acknowledged(send);
  co_return "sent";
}

// What reading a ByteStream to its end found: bytes, reads that differed from the
// stream, and the read error that ended it early, if one did.
struct ByteStreamRead {
  std::size_t bytes = 0;
  std::size_t mismatches = 0;
  std::string error;
};

inline asio::awaitable<ByteStreamRead> quic_read_byte_stream(QuicRecvStream& recv) {
  ByteStreamRead result;
  ByteStream expected;
  std::vector<std::uint8_t> buffer(1 << 16), want(1 << 16);
  for (;;) {
    auto read = co_await recv.read(buffer);
    if (!read) {
      result.error = read.error().display();
      break;
    }
    if (*read == 0) break;
    expected.fill(std::span(want.data(), *read));
    if (std::memcmp(buffer.data(), want.data(), *read) != 0) ++result.mismatches;
    result.bytes += *read;
  }
  co_return result;
}

// Keeps every datagram the wrapped socket sends, for a replay.
class RecordingSocket final : public DatagramSocket {
 public:
  explicit RecordingSocket(std::unique_ptr<DatagramSocket> inner) : inner_(std::move(inner)) {}
  tl::expected<boost::asio::ip::udp::endpoint, std::error_code> local_address() const override {
    return inner_->local_address();
  }
  tl::expected<std::span<const DatagramIn>, std::error_code> receive_batch() override {
    return inner_->receive_batch();
  }
  tl::expected<std::size_t, std::error_code> send_batch(std::span<const DatagramOut> out) override {
    auto sent = inner_->send_batch(out);
    if (sent && recording) {
      for (std::size_t i = 0; i < *sent; ++i) {
        recorded->emplace_back(out[i].bytes.begin(), out[i].bytes.end());
      }
    }
    return sent;
  }
  asio::awaitable<std::error_code> wait_readable() override { return inner_->wait_readable(); }
  asio::awaitable<std::error_code> wait_writable() override { return inner_->wait_writable(); }
  void close() override { inner_->close(); }
  DatagramStats stats() const override { return inner_->stats(); }

  bool recording = false;
  std::shared_ptr<std::vector<std::vector<std::uint8_t>>> recorded =
      std::make_shared<std::vector<std::vector<std::uint8_t>>>();

 private:
  std::unique_ptr<DatagramSocket> inner_;
};

// Runs the context until `body` ends; throws when it has not within `limit`.
template <class T>
T run_on(asio::io_context& context, asio::awaitable<T> body,
         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto future = asio::co_spawn(context, std::move(body), asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the coroutine did not end in time");
    }
    context.restart();
    context.run_for(std::chrono::milliseconds(10));
  }
  return future.get();
}

}  // namespace orb::mesh::testing
