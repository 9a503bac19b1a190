// The signaling test server: starting and stopping it, its listeners and what the
// test asks of it.
#include "support/signaling_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "orb/proto/base64.h"
#include "support/namespace_io_thread.h"
#include "support/signaling_test_server_impl.h"

namespace orb::test {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using json = nlohmann::json;

// Makes a listening socket on address:port (IPv4) in the calling thread's namespace.
tl::expected<int, std::string> listening_fd(const std::string& host, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(std::string("socket: ") + std::strerror(errno));
  // Lets refuse_connections(false) bind the same port again while connections of the closed
  // listener may still linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    ::close(fd);
    return tl::unexpected("not an IPv4 address to listen on: " + host);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    // Kept before close(), which may overwrite errno.
    const std::string reason = std::strerror(errno);
    ::close(fd);
    return tl::unexpected("listening on " + host + ":" + std::to_string(port) + ": " + reason);
  }
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace

SignalingTestServer::Impl::~Impl() = default;

tl::expected<void, std::string> SignalingTestServer::Impl::open_listener(Listener& listener) {
  // Only a placeholder: both branches below assign the real result.
  tl::expected<int, std::string> fd = tl::unexpected(std::string());
  if (listener.netns) {
    // A socket stays in the namespace it was created in, so the extra thread is needed only to
    // make it. Accepting then happens on the server's own io context like for any other listener.
    auto inside = NamespaceIoThread::start(*listener.netns);
    if (!inside) return tl::unexpected(inside.error());
    const auto port = listener.port;
    fd = (*inside)->run(
        [](std::string host, std::uint16_t wanted) -> asio::awaitable<tl::expected<int, std::string>> {
          co_return listening_fd(host, wanted);
        }(listener.address, port));
  } else {
    fd = listening_fd(listener.address, listener.port);
  }
  if (!fd) return tl::unexpected(fd.error());
  // Stores the port really bound. If 0 was asked for and the system chose 40123, port() reports
  // 40123 and a later reopening asks for 40123 again.
  listener.port = local_port(*fd);
  on_io([&] {
    // The acceptor takes over the descriptor and closes it from here on. The accept loop keeps a
    // reference to the listener, which must therefore stay at its address while the loop runs.
    listener.acceptor = std::make_unique<tcp::acceptor>(io, tcp::v4(), *fd);
    start_accepting(listener);
  });
  return {};
}

// Closes the acceptors only, which ends their accept loops with an error; connections already
// accepted go on.
void SignalingTestServer::Impl::close_listeners() {
  on_io([&] {
    for (auto& listener : listeners) {
      if (listener->acceptor) {
        boost::system::error_code ignored;
        listener->acceptor->close(ignored);
      }
    }
  });
}

void SignalingTestServer::Impl::start_accepting(Listener& listener) {
  // Counted before the coroutine is spawned, so the destructor cannot see zero while a task is
  // still about to start. The coroutine counts itself down at its end.
  ++live_tasks;
  asio::co_spawn(io, accept_loop(listener), asio::detached);
}

asio::awaitable<void> SignalingTestServer::Impl::accept_loop(Listener& listener) {
  for (;;) {
    // as_tuple delivers a failure as a value instead of an exception, so a closed acceptor leaves
    // the loop normally and the count below is still reduced.
    auto [ec, socket] = co_await listener.acceptor->async_accept(asio::as_tuple(use_awaitable));
    if (ec || stopping) break;
    ++live_tasks;
    asio::co_spawn(io, serve(std::move(socket)), asio::detached);
  }
  --live_tasks;
}

asio::awaitable<void> SignalingTestServer::Impl::serve(tcp::socket socket) {
  if (tls_context) {
    co_await serve_tls(std::move(socket));
  } else {
    co_await serve_plain(std::move(socket));
  }
  --live_tasks;
}

SignalingTestServer::SignalingTestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SignalingTestServer::Options SignalingTestServer::Options::on_internet(const std::string& address,
                                                                     const std::string& turn_at,
                                                                     std::string turn_secret) {
  Options options;
  options.tls = true;
  options.certificate_names = {address};
  options.turn_secret = std::move(turn_secret);
  // For "relay:3478" the entries are "stun:relay:3478" and "turn:relay:3478?transport=udp".
  options.ice_servers = {{{"stun:" + turn_at}, false}, {{"turn:" + turn_at + "?transport=udp"}, true}};
  return options;
}

std::unique_ptr<SignalingTestServer> SignalingTestServer::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (options.turn_secret) impl->turn_secret = *options.turn_secret;
  if (options.tls) {
    impl->authority = make_test_certificate_authority(options.certificate_names);
    impl->tls_context = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl->tls_context->use_certificate_chain(asio::buffer(impl->authority.server_certificate_pem));
    impl->tls_context->use_private_key(asio::buffer(impl->authority.server_key_pem),
                                       ssl::context::pem);
  }
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  // The server owns the running thread before the listener is opened, so when the throw below
  // unwinds, the destructor stops and joins it. Destroying a joinable std::thread would end the
  // process.
  std::unique_ptr<SignalingTestServer> server(new SignalingTestServer(std::move(impl)));
  // Stays the first listener, the one port() and the URLs refer to. It lives on the heap, so the
  // reference survives growth of the vector.
  auto& loopback = *server->impl_->listeners.emplace_back(std::make_unique<Listener>());
  loopback.address = options.listen_address;
  loopback.port = options.listen_port;
  if (auto opened = server->impl_->open_listener(loopback); !opened) {
    throw std::runtime_error("signaling test server: " + opened.error());
  }
  return server;
}

SignalingTestServer::~SignalingTestServer() {
  auto& impl = *impl_;
  // Runs on the io thread, where the accept loops read stopping and the sessions are used.
  impl.on_io([&] {
    impl.stopping = true;
    for (auto& listener : impl.listeners) {
      if (listener->acceptor) {
        boost::system::error_code ignored;
        listener->acceptor->close(ignored);
      }
    }
    for (auto& [number, session] : impl.sessions) session->drop();
  });
  // Every task ends once its socket is closed; then nothing holds a session.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The count is read on the io thread as well, every 5 ms, and the wait gives up after ten
  // seconds so that a stuck task cannot hang the test.
  while (impl.on_io([&] { return impl.live_tasks; }) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Has to come before io.stop(), since the io thread must still be running to carry this out.
  impl.on_io([&] {
    impl.sessions.clear();
    impl.listeners.clear();
  });
  impl.work.reset();
  impl.io.stop();
  impl.thread.join();
}

std::uint16_t SignalingTestServer::port() const { return impl_->listeners.front()->port; }

std::string SignalingTestServer::base_url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://" + impl_->options.listen_address +
         ":" + std::to_string(port());
}

std::string SignalingTestServer::ws_url() const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://" + impl_->options.listen_address +
         ":" + std::to_string(port()) + "/ws";
}

const TestCertificateAuthority& SignalingTestServer::authority() const { return impl_->authority; }
const std::string& SignalingTestServer::turn_secret() const { return impl_->turn_secret; }

tl::expected<std::uint16_t, std::string> SignalingTestServer::listen_in_namespace(
    const std::filesystem::path& netns_path, std::uint16_t port, const std::string& address) {
  auto listener = std::make_unique<Listener>();
  listener->netns = netns_path;
  listener->port = port;
  listener->address = address;
  // The accept loop already refers to the listener when this returns. Moving the unique_ptr into
  // the list leaves the object itself in place; a listener that failed to open is not kept.
  if (auto opened = impl_->open_listener(*listener); !opened) return tl::unexpected(opened.error());
  const auto bound = listener->port;
  impl_->listeners.push_back(std::move(listener));
  return bound;
}

const std::shared_ptr<NetObserveState>& SignalingTestServer::net_observe() const {
  return impl_->net_state;
}

const std::shared_ptr<AccountState>& SignalingTestServer::account() const {
  return impl_->account_state;
}

void SignalingTestServer::set_http_handler(HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void SignalingTestServer::withhold_registered(bool withhold) {
  std::lock_guard lock(impl_->mutex);
  impl_->withhold = withhold;
}

void SignalingTestServer::set_silent(bool silent) {
  std::lock_guard lock(impl_->mutex);
  impl_->silent = silent;
}

void SignalingTestServer::set_reply_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->delay = delay;
}

// Refusing leaves existing connections alone. Allowing again reopens just the closed listeners,
// each on the port it had, so a repeated call changes nothing; it throws when a port cannot be
// bound again.
void SignalingTestServer::refuse_connections(bool refuse) {
  if (refuse) {
    impl_->close_listeners();
    return;
  }
  for (auto& listener : impl_->listeners) {
    const bool closed = impl_->on_io([&] { return !listener->acceptor || !listener->acceptor->is_open(); });
    if (!closed) continue;
    if (auto opened = impl_->open_listener(*listener); !opened) {
      throw std::runtime_error("signaling test server: " + opened.error());
    }
  }
}

// Passes the close through the session's enqueue, as send_raw does with its frames, whereas
// drop_all calls drop() directly.
void SignalingTestServer::close_all() {
  impl_->on_io([&] {
    for (auto* session : impl_->sessions_of("")) session->enqueue(Outgoing{RawFrameKind::Text, {}, false, true});
  });
}

void SignalingTestServer::drop_all() {
  impl_->on_io([&] {
    for (auto* session : impl_->sessions_of("")) session->drop();
  });
}

// The listeners close first, so a client that reconnects the moment it is dropped is not accepted
// until the last step. Records and settings are not reset here.
void SignalingTestServer::restart() {
  refuse_connections(true);
  drop_all();
  refuse_connections(false);
}

void SignalingTestServer::send_raw(const std::string& device_id, RawFrameKind kind, std::string data) {
  impl_->on_io([&] {
    for (auto* session : impl_->sessions_of(device_id)) {
      // Only text frames enter the record, and before they are enqueued, so the record has them by
      // the time a client can react. Without a matching session nothing is sent or recorded.
      if (kind == RawFrameKind::Text) {
        std::lock_guard lock(impl_->mutex);
        impl_->record_of(session->number).received.push_back(data);
      }
      session->enqueue(Outgoing{kind, data, false, false});
    }
  });
}

void SignalingTestServer::set_pin_room_faults(PinRoomFaults faults) {
  std::lock_guard lock(impl_->mutex);
  impl_->pin_faults = faults;
}

// The decoded challenges are stored before the message goes out, so an answer cannot arrive ahead
// of them. An entry that is not valid base64 is not stored but is still sent as given. The lock
// ends before send_raw.
void SignalingTestServer::send_net_challenge(const std::string& device_id,
                                             std::vector<std::string> challenges) {
  {
    std::lock_guard lock(impl_->net_state->mutex);
    for (const auto& challenge : challenges) {
      if (auto bytes = proto::base64_standard_decode(challenge)) {
        impl_->net_state->challenges.push_back(std::move(*bytes));
      }
    }
  }
  send_raw(device_id, RawFrameKind::Text,
           json{{"type", "net_challenge"}, {"challenges", challenges}}.dump());
}

std::vector<SignalingConnectionRecord> SignalingTestServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

// Joins the texts of all the device's connections in the order of the records, so a reconnect does
// not hide earlier ones.
std::vector<std::string> SignalingTestServer::texts_of(const std::string& device_id) const {
  std::vector<std::string> texts;
  for (const auto& record : connections()) {
    if (record.device_id == device_id) texts.insert(texts.end(), record.texts.begin(), record.texts.end());
  }
  return texts;
}

// Polls every 10 ms and hands the predicate a copy, so it runs without the mutex held and may call
// other methods that take it. The predicate is tried before the deadline is checked, so a limit of
// 0 still gives it one look.
bool SignalingTestServer::wait_for(
    const std::function<bool(const std::vector<SignalingConnectionRecord>&)>& done,
    std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done(connections())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace orb::test
