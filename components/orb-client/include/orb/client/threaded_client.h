// The connection an interactive front end (the terminal UI) runs on: one socket split
// into a reader thread and a writer thread that share nothing but queues. The reader
// sorts every line into replies (for the writer) and events (for the UI's run loop);
// the writer writes one request at a time and hands it the next reply, within 30
// seconds of the flush. Replies are matched by order alone.
//
// How it ends: the reader on end of stream, a read error (or bytes that are not UTF-8)
// or a line that is not one message, telling the run loop why ("connection lost", with
// the failure as a value the UI renders in its own language); the writer on its first
// failure, on 30 seconds without a reply, or when the UI let go of the request handle.
// A writer that ends shuts the socket's sending side, so the service closes its end and
// the reader ends too. A request on a connection whose writer has ended fails at once
// with "connection closed".
#pragma once

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <variant>

#include "orb/client/blocking_queue.h"
#include "orb/client/client_error.h"
#include "orb/client/clock.h"
#include "orb/client/daemon_connection.h"
#include "orb/proto/ipc_event.h"
#include "orb/proto/ipc_request.h"
#include "orb/proto/ipc_response.h"
#include "orb/proto/unique_fd.h"

namespace orb::client {

// One item of the run loop's event queue.
struct ClientEvent {
  struct Event {
    proto::IpcEvent event;
  };
  struct Disconnected {
    ClientError reason;
  };
  std::variant<Event, Disconnected> item;
};

using Reply = tl::expected<proto::IpcResponse, ClientError>;

struct PendingRequest {
  proto::IpcRequest request;
  std::promise<Reply> reply;
};

inline constexpr std::chrono::seconds kReplyDeadline{30};

// The connection's shared parts; its threads hold it as long as they run.
struct ClientChannels {
  BlockingQueue<PendingRequest> requests;
  BlockingQueue<proto::IpcResponse> replies;
  BlockingQueue<ClientEvent> events;
};

// The sending end of the request queue: the last copy let go closes the queue, and the
// writer then ends.
class RequestHandle {
 public:
  RequestHandle() = default;
  explicit RequestHandle(std::shared_ptr<ClientChannels> channels);
  bool connected() const { return sender_ != nullptr; }
  ClientChannels* channels() const;

 private:
  struct Sender;
  std::shared_ptr<Sender> sender_;
};

struct TuiClient {
  RequestHandle requests;
  std::shared_ptr<ClientChannels> events;  // the run loop reads `events` of it
};

// Starts the two threads over a connected socket (detached; they end by the rules
// above).
TuiClient tui_client_start(proto::UniqueFd socket, std::shared_ptr<const TuiClock> clock);
// cli_ipc_connect (starting the service when allowed), then the threads.
tl::expected<TuiClient, ClientError> tui_client_connect(const ConnectOptions& options,
                                                        std::shared_ptr<const TuiClock> clock);

// Queues the request and waits for its reply slot; "connection closed" at once when the
// queue is closed or the slot is dropped unanswered.
Reply tui_client_request(const RequestHandle& handle, proto::IpcRequest request);

}  // namespace orb::client
