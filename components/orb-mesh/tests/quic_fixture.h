// Keys, configurations and a small driver for QUIC endpoint tests: a device key pair
// from random bytes, and running a coroutine on a context until it ends or a bound
// passes (the bound is only a guard against a hang, never what a test measures).
#pragma once

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "orb/identity/device_identity.h"
#include "orb/mesh/quic/endpoint.h"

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
