// The connection strategy: the decision, the TCP stage and the WebRTC stage.
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "orb/log/log.h"
#include "orb/mesh/connection/connect_peer.h"
#include "orb/mesh/connection/tcp_dial.h"
#include "orb/mesh/net/log_targets.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

ConnectResult failed(MeshError error, proto::AttemptJournal journal) {
  return tl::unexpected(ConnectFailure{std::move(error), std::move(journal)});
}

// The journal every TCP attempt of one stage appends to as it ends.
class SharedJournal {
 public:
  void append(proto::AttemptEntry entry) {
    // Keeps appends whole if dials end on different threads. Entries are stored in the order the
    // dials end, not in the order of the addresses.
    std::lock_guard lock(mutex_);
    journal_.entries.push_back(std::move(entry));
  }
  proto::AttemptJournal take() {
    std::lock_guard lock(mutex_);
    // Moves the entries out, so this is meant to be called once, after the last append.
    return std::move(journal_);
  }

 private:
  std::mutex mutex_;
  proto::AttemptJournal journal_;
};

// One dial of the TCP stage: the connected socket, or none once its failure is
// journalled and logged.
asio::awaitable<std::optional<tcp::socket>> tcp_attempt(const SocketAddress& address,
                                                        const std::string& device_id,
                                                        const SocketBufferSizes& buffers,
                                                        rt::Clock& clock, SharedJournal& journal) {
  const std::string peer = socket_address_text(address);
  log::info(kConnectionLogTarget, "trying TCP connection",
            {{"peer", peer}, {"device_id", device_id}});
  // Taken just before the dial, so the journalled duration covers this address alone and not the
  // stage.
  const auto started = clock.now();
  auto connected = co_await mesh_tcp_connect_configured(address, kTcpDialTimeLimit, buffers.send,
                                                        buffers.receive, clock);
  // A successful dial leaves no journal entry; only failures are recorded.
  if (connected) co_return std::move(*connected);
  journal.append(
      tcp_failed_entry(address, connected.error(), attempt_duration_ms(clock.now() - started)));
  log::warn(kConnectionLogTarget, "TCP connection failed",
            {{"peer", peer}, {"error", connected.error().display()}});
  co_return std::nullopt;
}

// Dials the announced addresses and returns the first connection, or a failure that carries the
// journal of the dials that failed.
asio::awaitable<ConnectResult> tcp_stage(const ConnectPeerParams& params, rt::Clock& clock) {
  const std::string device_id = proto::uuid_to_string(params.device_id);
  // A view into the parameters, so cutting it to the cap below copies nothing; the parameters must
  // outlive the stage.
  std::span<const SocketAddress> addresses(params.tcp_addresses);
  if (addresses.empty())
    co_return failed(MeshError::all_methods_failed(), {{tcp_no_address_entry()}});
  if (addresses.size() > kTcpDialCap) {
    log::warn(kConnectionLogTarget, "peer announced more TCP addresses than we will dial",
              {{"device_id", device_id}, {"offered", addresses.size()}, {"cap", kTcpDialCap}});
    // Keeps the first addresses in announced order. Those past the cap are neither dialled nor
    // journalled, so this log line is their only trace.
    addresses = addresses.first(kTcpDialCap);
  }

  SharedJournal journal;
  // The lambda captures locals of this frame by reference. They stay valid because the frame is
  // suspended here until the dialling returns.
  auto winner = co_await tcp_dial_first(addresses, [&](const SocketAddress& address) {
    return tcp_attempt(address, device_id, params.socket_buffers, clock, journal);
  });
  if (winner) {
    log::info(kConnectionLogTarget, "TCP connection established",
              {{"peer", socket_address_text(winner->address)}, {"device_id", device_id}});
    // The journal is dropped on success, so failures of other addresses remain only in the log.
    co_return connected_peer::Stream{PeerConnection{PeerConnection::Tcp{std::move(winner->socket)}}};
  }
  co_return failed(MeshError::all_methods_failed(), journal.take());
}

// Tries WebRTC through the signaling client. The signaling pointer is dereferenced without a
// check, so callers must make sure it is set, as both calls in connect_peer do. The offerer may be
// null.
asio::awaitable<ConnectResult> webrtc_stage(const ConnectPeerParams& params, rt::Clock& clock,
                                            WebRtcOfferer* offerer) {
  const std::string device_id = proto::uuid_to_string(params.device_id);
  SignalingClient& signaling = *params.signaling;
  const auto denial = signaling_relay_denial_reason(signaling);
  proto::AttemptJournal journal;
  // Missing credentials end the stage for a remote peer. A locally discovered peer goes on to a
  // direct attempt, with the skipped relay already in the journal.
  if (!params.turn_credentials) {
    record_missing_turn(journal, params.locally_discovered, denial);
    if (!params.locally_discovered) {
      log::warn(kConnectionLogTarget, "remote peer unreachable: no relay available",
                {{"device_id", device_id}});
      co_return failed(MeshError::relay_required(), std::move(journal));
    }
  }
  // Checked after the credentials, so a remote peer without TURN gets the relay error even when no
  // offerer exists.
  if (offerer == nullptr) {
    journal.entries.push_back(webrtc_unavailable_entry());
    co_return failed(MeshError::all_methods_failed(), std::move(journal));
  }
  log::info(kConnectionLogTarget, "starting WebRTC attempt", {{"device_id", device_id}});
  const auto started = clock.now();
  auto channel =
      co_await offerer->offer_and_connect(signaling, params.device_id, params.turn_credentials);
  if (channel) {
    log::info(kConnectionLogTarget, "WebRTC data channel established", {{"device_id", device_id}});
    co_return connected_peer::Stream{PeerConnection{PeerConnection::WebRtc{std::move(*channel)}}};
  }
  // Must run before the error is moved into the result below. For a local peer without credentials
  // it adds only the direct entry, giving a skipped relay followed by the direct outcome.
  record_webrtc_failure(journal, channel.error(), params.turn_credentials.has_value(),
                        attempt_duration_ms(clock.now() - started));
  co_return failed(std::move(channel.error()), std::move(journal));
}

}  // namespace

// Chooses the stages by route and returns one result. The parameters, clock and stages are held by
// reference, so they must outlive the returned awaitable.
asio::awaitable<ConnectResult> connect_peer(const ConnectPeerParams& params, rt::Clock& clock,
                                            const ConnectionStages& stages) {
  switch (params.route) {
    case SendRoute::BrowserOnly:
      // This route has no TCP fallback, so without signaling it fails at once with a single
      // skipped entry.
      if (params.signaling == nullptr) {
        co_return failed(MeshError::not_connected(), {{browser_without_signaling_entry()}});
      }
      co_return co_await webrtc_stage(params, clock, stages.webrtc.get());
    case SendRoute::QuicCapable:
      // Announced QUIC addresses take precedence over the candidate exchange. Whichever QUIC stage
      // runs, its result is final: a failure there does not fall back to TCP.
      if (!params.quic_addresses.empty() && stages.quic != nullptr) {
        co_return co_await stages.quic->connect(params);
      }
      if (params.signaling != nullptr && stages.exchange != nullptr) {
        co_return co_await stages.exchange->connect_via_exchange(
            params.device_id, params.turn_credentials, *params.signaling, params.identity_key,
            params.pinned_key);
      }
      // Neither QUIC stage could be used, so control leaves the switch and ends in the TCP stage
      // at the bottom.
      break;
    case SendRoute::StreamOnly: {
      auto direct = co_await tcp_stage(params, clock);
      if (direct || params.signaling == nullptr || stages.webrtc == nullptr) co_return direct;
      // No address answered: the same effort goes on over WebRTC, its entries after
      // those of the TCP stage. A build without the WebRTC stage stops at TCP, as it
      // would without signaling.
      auto webrtc = co_await webrtc_stage(params, clock, stages.webrtc.get());
      // A WebRTC success discards the TCP failures gathered before it.
      if (webrtc) co_return webrtc;
      auto& entries = direct.error().journal.entries;
      auto& later = webrtc.error().journal.entries;
      // Appends the WebRTC entries to the TCP journal, then moves the joined list into the WebRTC
      // failure. The caller thus sees the WebRTC error with both histories: two failed dials, then
      // a skipped relay and a failed direct attempt, make four entries in that order.
      entries.insert(entries.end(), std::make_move_iterator(later.begin()), std::make_move_iterator(later.end()));
      webrtc.error().journal = std::move(direct.error().journal);
      co_return webrtc;
    }
  }
  co_return co_await tcp_stage(params, clock);
}

}  // namespace orb::mesh
