// One decoded share request to its one reply; that every request of the vocabulary has
// a handler is checked when this compiles. Every error reply is the plain "error" with a
// message (no failure record, no diagnosis); ids in texts are lower-case hyphenated
// UUIDs. The history requests hold the history mutex for one statement; cancel_transfer
// takes the tables one after the other and never holds a lock while it waits for the
// diagnosis.
//
// The three send requests are answered by send_requests.h; accept and reject answer an
// offer that waits for the user (offer_answers.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "orb/proto/ipc_response.h"
#include "orb/proto/share_messages.h"

namespace orb::runtime {
class Runtime;
}

namespace orb::share {

class ShareModule;

// How long a cancelled send's task may end by itself before it is aborted.
inline constexpr std::chrono::seconds kCancelAbortDelay{2};

boost::asio::awaitable<proto::IpcResponse> share_dispatch_request(
    ShareModule& module, std::shared_ptr<runtime::Runtime> runtime, proto::ShareRequest request);

}  // namespace orb::share
