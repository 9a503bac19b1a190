// The signaling WebSocket over TCP (ws:// or http://) or TLS (wss:// or https://): connect
// by URL (read with the service's one URL reader, proto::origin_parse) within a limit on
// the client's clock, then read frames and write texts. The opening handshake
// carries the Host (with the URL's port when it names one) and the path and nothing
// else of ours: no user agent, no token, no extension offer. TLS sends the host as SNI
// (unless it is an address), checks the certificate's name or address against it and
// trusts the system's roots plus the environment's extra roots.
//
// Plain ws:// (and http://) is allowed only to loopback: every resolved address is
// checked before a connection to it is tried, and a non-loopback one is refused with
// "unencrypted connection to {address} refused: ws:// and http:// are allowed only to
// loopback addresses", so a token can never cross a network in clear.
//
// One socket belongs to one session: its reader and its writer run on the socket's
// strand, the only place its operations are started.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/mesh/net/mesh_error.h"
#include "orb/mesh/signaling/config.h"

namespace orb::mesh {

// The refusal of a plaintext connection to a non-loopback address (empty when
// allowed).
std::optional<std::string> signaling_plaintext_refusal(bool secure,
                                                       const boost::asio::ip::tcp::endpoint& to);

struct SignalingFrame {
  enum class Kind { Text, Binary, Control, Close, End, Error };
  Kind kind;
  std::string text;  // the message of a Text frame, the error of an Error
};

class SignalingSocket {
 public:
  virtual ~SignalingSocket() = default;
  virtual boost::asio::any_io_executor strand() const = 0;
  // Called for every ping, pong and close frame the server sends.
  virtual void on_control_frame(std::function<void()> observer) = 0;
  // The next whole message, or how the stream ended.
  virtual boost::asio::awaitable<SignalingFrame> read() = 0;
  // False when the write failed.
  virtual boost::asio::awaitable<bool> write_text(std::string_view text) = 0;
  // A close frame without status, waiting at most `limit` for the closing handshake,
  // then the socket is closed whatever happened.
  virtual boost::asio::awaitable<void> close(std::shared_ptr<rt::Clock> clock,
                                             rt::Clock::duration limit) = 0;
  // Closes the socket at once; pending operations end with an error.
  virtual void force_close() = 0;
};

// Connects within `environment.timings.traffic_deadline`: Timeout when the limit passes
// first, WebSocket with the failure's text otherwise.
boost::asio::awaitable<tl::expected<std::shared_ptr<SignalingSocket>, MeshError>>
signaling_connect_with_timeout(std::string url, const SignalingEnvironment& environment,
                               boost::asio::any_io_executor executor);

}  // namespace orb::mesh
