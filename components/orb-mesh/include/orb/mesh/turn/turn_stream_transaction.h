// STUN transactions on the TLS-over-TCP stream to a relay: the request written once
// (nothing is ever resent on a stream), then messages cut off the stream until the one
// with the request's transaction id, all under one 9 s deadline on the injectable clock.
// Whatever the relay sent behind the answer stays in the stream's read buffer for the
// next transaction or for the relay socket that takes the stream over.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "orb/mesh/turn/turn_transaction.h"
#include "orb/rt/clock.h"
#include "orb/stun/turn_stream_frame.h"

namespace orb::mesh {

inline constexpr std::chrono::seconds kTurnStreamWait{9};
inline constexpr std::size_t kTurnStreamReadChunk = 16384;

// The relay connection and the bytes read beyond the last message taken from it. Serves
// one transaction at a time.
struct RelayStream {
  RelayStream(const boost::asio::any_io_executor& executor,
              std::shared_ptr<boost::asio::ssl::context> tls_context);

  std::shared_ptr<boost::asio::ssl::context> context;  // outlives the stream
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tls;
  stun::TurnStreamBuffer buffer = stun::turn_stream_buffer_new();
};

boost::asio::awaitable<TurnAnswer> turn_stream_transaction(RelayStream& stream, rt::Clock& clock,
                                                           std::vector<std::uint8_t> request);

}  // namespace orb::mesh
