// The state snapshot that answers get_snapshot: one picture of the service for the
// clients, assembled member by member from the runtime, the watchdog, the identity store,
// the modules and the Wi-Fi lookup. Clients poll it often and concurrently; each
// snapshot takes its own sequence number, and the members are read one lock at a time,
// so a snapshot is not an atomic picture. It is also where stalled or failed tasks are
// turned into failure records and reported, once per transition. It never fails: every
// member has a fallback.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "orb/proto/ipc_records.h"
#include "orb/runtime/service_module.h"

namespace orb::runtime {

// `modules` must outlive the await; module calls receive `module_context`.
boost::asio::awaitable<proto::StateSnapshot> build_state_snapshot(
    std::shared_ptr<Runtime> runtime, const ModuleMap& modules,
    std::shared_ptr<Runtime> module_context);

}  // namespace orb::runtime
