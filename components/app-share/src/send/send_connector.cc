/*
 * Dials the device of a send target through the mesh layer. The connector keeps what is the same
 * for each send, namely the identity key, the buffer sizes, the clock and the connection stages,
 * while the target passed to connect brings what can change between attempts.
 * send_target_connect_params joins the two into one parameter set. The connector's members are
 * const, so no attempt leaves anything behind in it for the next.
 */
#include "orb/share/send/send_connector.h"

namespace orb::share {
namespace {

class MeshSendConnector final : public SendConnector {
 public:
  MeshSendConnector(std::array<std::uint8_t, 32> identity_key,
                    mesh::SocketBufferSizes socket_buffers, std::shared_ptr<rt::Clock> clock,
                    mesh::ConnectionStages stages)
      : identity_key_(identity_key),
        socket_buffers_(socket_buffers),
        clock_(std::move(clock)),
        stages_(std::move(stages)) {}

  boost::asio::awaitable<mesh::ConnectResult> connect(const SendTarget& target,
                                                      const proto::Uuid&) override {
    // A local of this coroutine, so the parameters stay alive until connect_peer has finished with
    // them.
    const mesh::ConnectPeerParams params =
        send_target_connect_params(target, identity_key_, socket_buffers_);
    auto connected = co_await mesh::connect_peer(params, *clock_, stages_);
    co_return connected;
  }

 private:
  const std::array<std::uint8_t, 32> identity_key_;
  const mesh::SocketBufferSizes socket_buffers_;
  const std::shared_ptr<rt::Clock> clock_;
  const mesh::ConnectionStages stages_;
};

}  // namespace

std::shared_ptr<SendConnector> mesh_send_connector_new(std::array<std::uint8_t, 32> identity_key,
                                                       mesh::SocketBufferSizes socket_buffers,
                                                       std::shared_ptr<rt::Clock> clock,
                                                       mesh::ConnectionStages stages) {
  return std::make_shared<MeshSendConnector>(identity_key, socket_buffers, std::move(clock),
                                             std::move(stages));
}

mesh::ConnectPeerParams send_target_connect_params(const SendTarget& target,
                                                   const std::array<std::uint8_t, 32>& identity_key,
                                                   const mesh::SocketBufferSizes& socket_buffers) {
  mesh::ConnectPeerParams params;
  params.device_id = target.device_id;
  params.route = target.route_kind;
  params.tcp_addresses = target.addresses;
  // QUIC gets just the addresses from local sightings, TCP the ones in the device's listing, so
  // the two lists can differ.
  params.quic_addresses = target.vouched_addresses;
  params.identity_key = identity_key;
  params.pinned_key = target.expected_key;
  // A plain pointer, null without a signaling client. The target owns the client and must outlive
  // these parameters.
  params.signaling = target.signaling.get();
  params.turn_credentials = target.turn;
  params.locally_discovered = target.locally_discovered;
  params.socket_buffers = socket_buffers;
  return params;
}

}  // namespace orb::share
