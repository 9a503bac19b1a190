// The inside of the signaling test server, shared by the files it is compiled from:
// signaling_test_server.cc (starting, stopping, listening, the test's commands),
// signaling_test_server_messages.cc (what it answers), signaling_test_server_plain.cc
// and signaling_test_server_tls*.cc (a connection over each kind of stream, through
// signaling_test_server_session.h) and signaling_test_server_certificates.cc (the
// test CA).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <type_traits>
#include <vector>

#include "orb/proto/base64.h"
#include "support/signaling_test_server.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace orb::test {

struct Outgoing {
  RawFrameKind kind = RawFrameKind::Text;
  std::string data;
  bool reply = false;  // held back by the reply delay
  bool close = false;  // a close frame instead
};

// What every session type offers the protocol code.
struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void enqueue(Outgoing item) = 0;
  virtual void drop() = 0;
  std::size_t number = 0;
  std::string device_id;
  nlohmann::json announced;  // the register message
  std::string account_user;  // the user of the register's access token; empty: none
  std::vector<std::uint8_t> public_key;
  std::vector<std::uint8_t> challenge;
  bool registered = false;
  bool proven = false;
  unsigned wrong_pins = 0;  // pin_join attempts with a PIN no room has
};

// A PIN room as the server keeps it.
struct PinRoom {
  std::size_t creator = 0;  // the creating session
  std::chrono::steady_clock::time_point created_at;
  bool joined = false;
  bool creator_gone = false;
};

struct Listener {
  std::optional<std::filesystem::path> netns;
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
};

struct SignalingTestServer::Impl {
  using json = nlohmann::json;
  using tcp = boost::asio::ip::tcp;

  static std::vector<std::uint8_t> random_bytes(std::size_t count);

  ~Impl();  // in signaling_test_server.cc, where the TLS context is a complete type

  Options options;
  TestCertificateAuthority authority;
  std::string turn_secret = proto::base64_standard(random_bytes(24));
  std::unique_ptr<boost::asio::ssl::context> tls_context;

  mutable std::mutex mutex;  // everything the test thread reads or sets
  std::vector<SignalingConnectionRecord> records;
  bool withhold = false;
  bool silent = false;
  std::chrono::milliseconds delay{0};
  std::shared_ptr<NetObserveState> net_state = std::make_shared<NetObserveState>();
  std::shared_ptr<AccountState> account_state = std::make_shared<AccountState>();
  HttpHandler handler = [observe = net_observe_route(net_state),
                         account = account_service_routes(account_state)](
                            const HttpRequest& request) {
    return request.target().starts_with("/net/observe") ? observe(request) : account(request);
  };

  // Only on the server's thread:
  std::map<std::size_t, std::shared_ptr<SessionBase>> sessions;
  std::map<std::string, PinRoom> pins;  // trimmed PIN -> its room
  PinRoomFaults pin_faults;             // set by the test, read under `mutex`
  std::vector<std::unique_ptr<Listener>> listeners;
  std::size_t live_tasks = 0;
  bool stopping = false;

  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      io.get_executor()};
  std::thread thread;

  template <class F>
  auto on_io(F&& task) {
    using Result = decltype(task());
    std::promise<Result> done;
    auto future = done.get_future();
    boost::asio::post(io, [&] {
      if constexpr (std::is_void_v<Result>) {
        task();
        done.set_value();
      } else {
        done.set_value(task());
      }
    });
    return future.get();
  }

  // Listening and accepting (signaling_test_server.cc).
  tl::expected<void, std::string> open_listener(Listener& listener);
  void close_listeners();
  void start_accepting(Listener& listener);
  boost::asio::awaitable<void> accept_loop(Listener& listener);
  boost::asio::awaitable<void> serve(tcp::socket socket);

  // One connection over each kind of stream, each in a file of its own: an HTTP
  // request answered, or a WebSocket session until it ends.
  boost::asio::awaitable<void> serve_plain(tcp::socket socket);
  boost::asio::awaitable<void> serve_tls(tcp::socket socket);
  template <class Next>
  boost::asio::awaitable<void> serve_http(Next stream);  // signaling_test_server_session.h

  // What the server answers (signaling_test_server_messages.cc).
  HttpResponse answer_http(HttpRequest& request, const tcp::endpoint& remote);
  std::size_t add_record(const HttpRequest& request);
  SignalingConnectionRecord& record_of(std::size_t number) { return records[number - 1]; }
  void reply(SessionBase& session, const json& message);
  // `session` as `viewer` sees it: its own device when both registered with one user's
  // tokens.
  json presence_of(const SessionBase& session, const SessionBase& viewer) const;
  json pin_peer_of(const SessionBase& session, bool short_key) const;
  void on_pin_create(SessionBase& session, const json& id, const PinRoomFaults& faults);
  void on_pin_join(SessionBase& session, const json& message, const json& id, PinRoomFaults& faults);
  SessionBase* registered_session(const std::string& device_id);
  void on_register(SessionBase& session, const json& message, bool withheld);
  void on_text(SessionBase& session, const std::string& text);
  void handle_text(SessionBase& session, const std::string& text);
  void on_closed(SessionBase& session);
  std::vector<SessionBase*> sessions_of(const std::string& device_id);
};

}  // namespace orb::test
