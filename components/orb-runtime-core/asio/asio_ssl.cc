// Asio's OpenSSL stream and context code, compiled once for the files that use TLS
// streams (the signaling WebSocket and the test servers).
#include <boost/asio/ssl/impl/src.hpp>
