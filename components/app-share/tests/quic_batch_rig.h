// Two devices' QUIC endpoints over the transport's in-memory datagram pair, for the
// QUIC sender and receiver: keys for both, the receiver's stores and share context in a
// temporary data directory, the sender's environment, and a driver that runs a body on
// the rig's context until it ends (the bound only guards against a hang).
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>

#include "orb/mesh/quic/datagram_socket.h"
#include "orb/mesh/quic/accept.h"
#include "orb/mesh/quic/dial.h"
#include "orb/mesh/quic/endpoint.h"
#include "orb/mesh/quic/tls_config.h"
#include "orb/proto/blake3.h"
#include "orb/share/store/failure_store.h"
#include "orb/share/transfer/incoming_offer.h"
#include "orb/share/quic/quic_batch_send.h"
#include "orb/share/store/resume_state_store.h"
#include "support/temp_dir.h"

namespace orb::share::testing {

namespace asio = boost::asio;

inline identity::DeviceSigningKey random_device_key() {
  std::array<std::uint8_t, 32> secret{};
  randombytes_buf(secret.data(), secret.size());
  return identity::DeviceSigningKey::from_secret(secret);
}

inline mesh::QuicKey public_of(const identity::DeviceSigningKey& key) {
  mesh::QuicKey out{};
  std::copy(key.public_key().begin(), key.public_key().end(), out.begin());
  return out;
}

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class QuicBatchRig {
 public:
  inline static const asio::ip::udp::endpoint kSenderAddress{asio::ip::make_address("198.18.0.11"),
                                                            40001};
  inline static const asio::ip::udp::endpoint kReceiverAddress{
      asio::ip::make_address("198.18.0.12"), 40002};

  QuicBatchRig() {
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    sender_key = random_device_key();
    receiver_key = random_device_key();
    auto pair = mesh::memory_datagram_pair(context.get_executor(), kSenderAddress, kReceiverAddress);
    link = pair.control;
    auto server_config = mesh::quic_server_config_build(receiver_key);
    if (!server_config) throw std::runtime_error("server config");
    auto server =
        mesh::QuicEndpoint::create(context.get_executor(), std::move(pair.second), *server_config);
    auto client = mesh::QuicEndpoint::create(context.get_executor(), std::move(pair.first), nullptr);
    if (!server || !client) throw std::runtime_error("endpoints");
    receiver_endpoint = *server;
    sender_endpoint = *client;
    auto opened = resume_state_open(dir.path() / "transfer_state.db");
    if (!opened) throw std::runtime_error(opened.error().display());
    store.emplace(std::move(*opened));
    receive_context = std::make_shared<ReceiveContext>(
        ReceiveContext{&blocking, &clock, &failures});
    receiver_identity = std::make_shared<identity::DeviceIdentity>(
        identity::DeviceIdentity{proto::Uuid{}, "receiver", receiver_key, 1700000000});
    environment.device_id.bytes.fill(0x5a);
    environment.device_name = "sender";
    environment.own_key = public_of(sender_key);
    environment.blocking = &blocking;
    environment.clock = &clock;
  }
  ~QuicBatchRig() {
    if (store) resume_state_shutdown(*store, std::chrono::seconds(5));
    blocking.join();
  }

  // The share context of the receiving side as the QUIC accept loop gives it to each
  // connection; offers go to `offers`.
  IncomingShareContext share_context(rt::BoundedSender<IncomingOffer> offers) const {
    return IncomingShareContext{receiver_identity, ReceiveSettings{}, receive_context, *store,
                                std::move(offers), Transport::Quic};
  }

  // A dial from the sender proving `dial_key` (the sender's by default) and the
  // receiver's side of it.
  asio::awaitable<std::pair<mesh::AuthenticatedQuic, mesh::AuthenticatedQuic>> connect(
      std::optional<identity::DeviceSigningKey> dial_key = std::nullopt) {
    auto dialed = co_await mesh::quic_dial_peer(*sender_endpoint, kReceiverAddress,
                                                dial_key ? *dial_key : sender_key,
                                                public_of(receiver_key));
    if (!dialed) throw std::runtime_error(dialed.error().display());
    auto accepted = co_await mesh::quic_accept_authenticated(*receiver_endpoint);
    if (!accepted) throw std::runtime_error(accepted.error().display());
    co_return std::pair{std::move(*dialed), std::move(*accepted)};
  }

  // The files under the sender's folder, as a batch.
  std::vector<BatchItem> items(const std::vector<std::string>& names) const {
    std::vector<BatchItem> out;
    for (const auto& name : names) {
      const auto path = dir.path() / "out" / name;
      out.push_back(BatchItem{path, name, std::filesystem::file_size(path)});
    }
    return out;
  }
  std::filesystem::path source(const std::string& name) const { return dir.path() / "out" / name; }
  std::filesystem::path save_dir() const { return dir.path() / "in"; }

  template <class T>
  T run(asio::awaitable<T> body, std::chrono::seconds limit = std::chrono::seconds(40)) {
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

  // The pool outlives the context: a task the context still holds when it goes may own
  // one of the pool's strands.
  asio::thread_pool blocking{2};
  asio::io_context context;
  rt::SteadyClock clock;
  test::TempDir dir{"veltrino-quic-batch"};
  FailureStore failures;
  identity::DeviceSigningKey sender_key = random_device_key();
  identity::DeviceSigningKey receiver_key = random_device_key();
  std::shared_ptr<mesh::MemoryLinkControl> link;
  std::shared_ptr<mesh::QuicEndpoint> receiver_endpoint;
  std::shared_ptr<mesh::QuicEndpoint> sender_endpoint;
  std::optional<ResumeStateStore> store;
  std::shared_ptr<ReceiveContext> receive_context;
  std::shared_ptr<identity::DeviceIdentity> receiver_identity;
  QuicSendEnvironment environment;
  ShareConfig config;
};

}  // namespace orb::share::testing
