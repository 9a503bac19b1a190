/*
 * Runs the two threads behind a TuiClient and the blocking call that feeds them.
 * tui_client_request queues a request together with a promise and waits on its future;
 * tui_client_writer sends the line and fulfils the promise with what tui_client_reader puts into
 * the replies queue. The threads share ownership of the channels and the socket, so both live as
 * long as a thread still uses them. Closing a queue is how one side tells the other to stop, which
 * makes the order of the closing steps matter.
 */
#include "orb/client/threaded_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "orb/client/daemon_connection.h"
#include "orb/proto/daemon_message.h"
#include "orb/proto/ipc_decode.h"
#include "orb/proto/json_writer.h"
#include "orb/proto/unicode_whitespace.h"
#include "orb/proto/utf8.h"

namespace orb::client {
namespace {

constexpr std::string_view kDaemonClosed = "daemon closed connection";
constexpr std::string_view kCommandTimedOut = "command timed out";
constexpr std::string_view kConnectionClosed = "connection closed";

void send_disconnected(ClientChannels& channels, ClientError reason) {
  channels.events.push(ClientEvent{ClientEvent::Disconnected{std::move(reason)}});
}

// The next line without its line feed, or the failure that ends the reader.
class LineReader {
 public:
  // The descriptor is borrowed: tui_client_reader holds the shared socket for as long as this
  // object lives.
  explicit LineReader(int fd) : fd_(fd) {}
  tl::expected<std::string, ClientError> next() {
    for (;;) {
      if (const auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        // What follows the line feed has not been searched yet, so the next search starts at the
        // front.
        scanned_ = 0;
        if (!proto::utf8_is_valid(line))
          return tl::unexpected(ClientError::io_text("stream did not contain valid UTF-8"));
        return line;
      }
      scanned_ = buffer_.size();
      char chunk[8192];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return tl::unexpected(ClientError::io(errno));
      // Bytes of an unfinished last line are left behind; only lines ended by a line feed are
      // delivered.
      if (n == 0) return tl::unexpected(ClientError::protocol(std::string(kDaemonClosed)));
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  // Positions of buffer_ below this one are known to hold no line feed.
  std::size_t scanned_ = 0;
};

void tui_client_reader(std::shared_ptr<ClientChannels> channels, std::shared_ptr<proto::UniqueFd> socket) {
  LineReader reader(socket->get());
  ClientError failure;
  for (;;) {
    auto line = reader.next();
    if (!line) {
      failure = line.error();
      break;
    }
    const std::string_view trimmed = proto::trim_unicode_whitespace(*line);
    auto message = proto::daemon_message_from_json(trimmed);
    if (!message) {
      failure = ClientError::protocol("invalid JSON from daemon: " + message.error().display());
      break;
    }
    if (auto* reply = std::get_if<proto::IpcResponse>(&message->data)) {
      // Queued without asking whether a request is waiting; the writer takes it as the answer to
      // the request it sent last.
      channels->replies.push(std::move(*reply));
    } else if (auto* event = std::get_if<proto::IpcEvent>(&message->data)) {
      channels->events.push(ClientEvent{ClientEvent::Event{std::move(*event)}});
    }
  }
  // The reason goes in first, while the reader still counts as a sender of events. Closing replies
  // then wakes a writer waiting for an answer, which fails its request at once instead of sitting
  // out the 30 seconds.
  send_disconnected(*channels, std::move(failure));
  channels->replies.close();
  channels->events.remove_sender();
}

tl::expected<void, ClientError> write_line(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; a SIGPIPE would by default end the
    // whole front end.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(ClientError::io(errno));
    if (n == 0) return tl::unexpected(ClientError::io_text("write zero"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void tui_client_writer(std::shared_ptr<ClientChannels> channels,
                       std::shared_ptr<proto::UniqueFd> socket,
                       std::shared_ptr<const TuiClock> clock) {
  for (;;) {
    // Blocks until a request comes. An empty result means the queue is closed, as when the last
    // copy of the RequestHandle is gone.
    auto pending = channels->requests.pop();
    if (!pending) break;
    std::string line;
    proto::ipc_request_to_json(line, pending->request);
    line.push_back('\n');
    // The deadline counts from the flush. A request line fits the socket's buffer, so
    // the clock read just before the write is the flush's time.
    const auto deadline = clock->now() + kReplyDeadline;
    if (auto written = write_line(socket->get(), line); !written) {
      send_disconnected(*channels, written.error());
      pending->reply.set_value(tl::unexpected(written.error()));
      break;
    }
    // With one request under way at a time, the next reply is this one's. That is why a timeout
    // has to end the writer: a reply arriving late would be taken for the answer to the following
    // request.
    auto next = channels->replies.pop_until(deadline, *clock);
    if (auto* reply = std::get_if<proto::IpcResponse>(&next)) {
      pending->reply.set_value(std::move(*reply));
      continue;
    }
    // The reader queued its own Disconnected before it closed replies, so the run loop finds a
    // second one here and has to cope with more than one.
    if (std::holds_alternative<BlockingQueue<proto::IpcResponse>::Closed>(next)) {
      pending->reply.set_value(tl::unexpected(ClientError::protocol(std::string(kDaemonClosed))));
      send_disconnected(*channels, ClientError::message(std::string(kDaemonClosed)));
    } else {
      pending->reply.set_value(tl::unexpected(ClientError::timed_out()));
      send_disconnected(*channels, ClientError::message(std::string(kCommandTimedOut)));
    }
    break;
  }
  // Requests queued behind the end get "connection closed" as their slots drop.
  channels->requests.close();
  // Dropping a PendingRequest breaks its promise, which makes the waiting tui_client_request throw
  // and catch a future_error. The queue is closed before it is drained, so no request can slip in
  // afterwards and wait unanswered.
  while (auto left = channels->requests.try_pop()) {
  }
  channels->replies.close();
  ::shutdown(socket->get(), SHUT_WR);
  // Gives up the writer's share of events. The reader holds the other and keeps delivering until
  // the service closes its end.
  channels->events.remove_sender();
}

}  // namespace

// Stands for all copies of one handle: they share this object, so the queue counts one sender,
// removed when the last copy goes.
struct RequestHandle::Sender {
  explicit Sender(std::shared_ptr<ClientChannels> c) : channels(std::move(c)) {
    channels->requests.add_sender();
  }
  ~Sender() { channels->requests.remove_sender(); }
  std::shared_ptr<ClientChannels> channels;
};

RequestHandle::RequestHandle(std::shared_ptr<ClientChannels> channels)
    : sender_(std::make_shared<Sender>(std::move(channels))) {}

// The pointer is borrowed and is good only while a copy of the handle exists; a default-made
// handle gives null.
ClientChannels* RequestHandle::channels() const {
  return sender_ ? sender_->channels.get() : nullptr;
}

TuiClient tui_client_start(proto::UniqueFd socket, std::shared_ptr<const TuiClock> clock) {
  auto channels = std::make_shared<ClientChannels>();
  // Both senders are counted before either thread runs. Otherwise a reader that fails at once
  // could take the count back to zero before the writer was added.
  channels->events.add_sender();  // the reader
  channels->events.add_sender();  // the writer
  // The handle is made before the writer starts, so requests has its sender by the first pop.
  TuiClient client{RequestHandle(channels), channels};
  auto shared_socket = std::make_shared<proto::UniqueFd>(std::move(socket));
  std::thread(tui_client_reader, channels, shared_socket).detach();
  std::thread(tui_client_writer, channels, shared_socket, std::move(clock)).detach();
  return client;
}

tl::expected<TuiClient, ClientError> tui_client_connect(const ConnectOptions& options,
                                                        std::shared_ptr<const TuiClock> clock) {
  auto connection = cli_ipc_connect(options);
  if (!connection) return tl::unexpected(connection.error());
  // Nothing has been read from this fresh connection, so handing over the bare socket loses no
  // buffered bytes.
  return tui_client_start(std::move(*connection).release_socket(), std::move(clock));
}

Reply tui_client_request(const RequestHandle& handle, proto::IpcRequest request) {
  ClientChannels* channels = handle.channels();
  if (channels == nullptr) return tl::unexpected(ClientError::message(std::string(kConnectionClosed)));
  PendingRequest pending{std::move(request), {}};
  // The future has to be taken before the push, which moves the promise away.
  auto reply = pending.reply.get_future();
  if (!channels->requests.push(std::move(pending)))
    return tl::unexpected(ClientError::message(std::string(kConnectionClosed)));
  try {
    // Waits until the writer fills the slot or drops it. Requests queued ahead are answered first,
    // so the wait can exceed one reply deadline.
    return reply.get();
  } catch (const std::future_error&) {
    return tl::unexpected(ClientError::message(std::string(kConnectionClosed)));
  }
}

}  // namespace orb::client
