// The whole life of a running service: take the data directory's lock (or take over
// from the running instance), build the share module, start the runtime and the IPC
// server in a fixed order, wait for an interrupt or a client's shutdown request, then
// stop in order. Any failure of the start order ends the run with its error text; the
// caller logs "daemon failed" and exits 1. Transfer connections run on `lanes` (none:
// on the caller's executor).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "orb/rt/worker_lanes.h"

namespace orb::daemon {

boost::asio::awaitable<tl::expected<void, std::string>> daemon_run(
    bool replace, std::shared_ptr<rt::WorkerLanes> lanes = nullptr);

}  // namespace orb::daemon
