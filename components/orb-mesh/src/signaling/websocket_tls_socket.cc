// The signaling socket over an OpenSSL stream on TCP: its reading, writing and closing,
// compiled apart from the connect that opens it (signaling/websocket_tls.cc).
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "signaling/websocket_socket.h"

namespace orb::mesh {

template class SignalingStreamSocket<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

}  // namespace orb::mesh
