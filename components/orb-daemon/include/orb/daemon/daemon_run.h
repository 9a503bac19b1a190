// The whole life of a running service: take the data directory's lock (or take over
// from the running instance), build the share module, start the runtime and the IPC
// server in a fixed order, wait for an interrupt or a client's shutdown request, then
// stop in order. Any failure of the start order ends the run with its error text; the
// caller logs "daemon failed" and exits 1.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <tl/expected.hpp>

namespace orb::daemon {

boost::asio::awaitable<tl::expected<void, std::string>> daemon_run(bool replace);

}  // namespace orb::daemon
