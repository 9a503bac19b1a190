// A started share module whose transfer listener a test reaches over loopback TCP: a
// real sender (the initiator handshake and the stream session of one file) dials the
// module's port, the module's receiver, routing and answers take it from there, and the
// test reads the share events the module publishes.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orb/proto/json_value.h"
#include "orb/rt/broadcast.h"
#include "orb/rt/task_handle.h"
#include "orb/share/stream/sender_handshake.h"
#include "orb/share/stream/socket_peer_stream.h"
#include "orb/share/stream/stream_frame.h"
#include "orb/share/stream/stream_sender.h"
#include "receiver_rig.h"
#include "share_runtime_fixture.h"

namespace orb::share::testing {

using SendResult = tl::expected<StreamSendOutcome, ShareError>;

struct SeenShareEvent {
  std::string type;
  proto::JsonValue payload;
};

class IncomingRig : public ShareRuntimeFixture {
 protected:
  void SetUp() override {
    ShareRuntimeFixture::SetUp();
    events_.emplace(runtime->events.subscribe());
    save_dir = data_dir.path() / "Downloads";
    std::filesystem::create_directories(save_dir);
    auto guard = run(runtime->save_dir.write());
    *guard = save_dir;
  }

  // Polls the context until `done` holds or about ten seconds of real time passed.
  bool pump_until(const std::function<bool()>& done) {
    for (int round = 0; round < 10000; ++round) {
      if (done()) return true;
      context.restart();
      if (context.poll() == 0) context.run_one_for(std::chrono::milliseconds(1));
    }
    return done();
  }

  // Every share event published since the last call.
  std::vector<SeenShareEvent> drain() {
    std::vector<SeenShareEvent> seen;
    for (;;) {
      auto next = events_->try_recv();
      if (!next) break;
      const auto* module = std::get_if<proto::ipc_event::Module>(&*next);
      if (module == nullptr || module->module != "share") continue;
      const auto* type = module->payload.find("type");
      seen.push_back({type && type->is_string() ? *type->as_string() : "", module->payload});
    }
    return seen;
  }

  // Pumps until an event of `type` arrives; the events seen on the way are kept.
  std::optional<SeenShareEvent> wait_event(const std::string& type) {
    std::optional<SeenShareEvent> found;
    pump_until([&] {
      for (auto& event : drain()) {
        seen.push_back(event);
        if (!found && event.type == type) found = event;
      }
      return found.has_value();
    });
    return found;
  }

  static std::string id_text(const SeenShareEvent& event) {
    const auto* id = event.payload.find("transfer_id");
    return id && id->is_string() ? *id->as_string() : "";
  }

  // Sends `source` to the module from a device of its own, over 127.0.0.1.
  // `nonce` picks the incoming id (the sender's id combined with it); random without.
  rt::TaskHandle<SendResult> send_file(std::filesystem::path source, std::uint8_t seed = 31,
                                       std::optional<std::array<std::uint8_t, 16>> nonce = {}) {
    auto sender = identity_from(seed);
    PeerKey expected{};
    const auto& own = module->manager().identity().public_key();
    std::copy(own.begin(), own.end(), expected.begin());
    return rt::spawn(
        runtime->executor,
        send_body(std::move(source), sender, expected, module->bound_port(), runtime->clock,
                  runtime->blocking_pool, nonce.value_or(proto::uuid_new_v4().bytes)));
  }

  static std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  std::filesystem::path save_dir;
  std::vector<SeenShareEvent> seen;

 private:
  static boost::asio::awaitable<SendResult> send_body(
      std::filesystem::path source, std::shared_ptr<const identity::DeviceIdentity> sender,
      PeerKey expected, std::uint16_t port, std::shared_ptr<rt::Clock> clock,
      std::shared_ptr<boost::asio::thread_pool> blocking, std::array<std::uint8_t, 16> nonce) {
    using boost::asio::ip::tcp;
    auto executor = co_await boost::asio::this_coro::executor;
    tcp::socket socket(executor);
    co_await socket.async_connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port),
                                  boost::asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    TcpPeerStream stream(std::move(socket));
    FrameBuffer buffer(stream);
    rt::CancelToken cancel;
    const proto::Uuid transfer_id = proto::uuid_new_v4();
    auto session = co_await sender_handshake(buffer, transfer_id, sender->signing_key, expected,
                                             cancel, *clock);
    if (!session) co_return tl::unexpected(session.error());
    StreamSenderInput input;
    input.transfer_id = transfer_id;
    input.file.path = source;
    input.file.sender_device_id = sender->id;
    input.file.sender_name = "Laptop";
    input.file.send_nonce = nonce;
    input.chunk_size = 4096;
    input.cipher = session->cipher;
    input.send_key = &session->send_key;
    input.cancel = cancel;
    input.clock = clock.get();
    input.blocking = blocking.get();
    co_return co_await sender_session(buffer, std::move(input));
  }

  std::optional<rt::BroadcastReceiver<proto::IpcEvent>> events_;
};

}  // namespace orb::share::testing
