// Whether a path can name a Unix stream socket: not empty, no NUL byte, and short
// enough for a socket address. The server listens on it and the take-over connects to
// an incumbent's; both refuse the same paths with the same reasons.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <filesystem>
#include <string>
#include <tl/expected.hpp>

namespace orb::daemon {

// The socket address for `path`, or why there can be none ("the path is empty", "the
// path contains a NUL byte", "the path is N bytes long; a socket path holds at most 107").
tl::expected<boost::asio::local::stream_protocol::endpoint, std::string> local_socket_endpoint(
    const std::filesystem::path& path);

}  // namespace orb::daemon
