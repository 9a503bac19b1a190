#include "support/signaling_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "orb/crypto/labels.h"
#include "orb/proto/base64.h"
#include "support/namespace_io_thread.h"

namespace orb::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;
using json = nlohmann::json;

// ---- the test CA -------------------------------------------------------------------

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) throw std::runtime_error("test CA: bad certificate extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                      long serial) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer == nullptr ? cert.get() : issuer;
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) {
    throw std::runtime_error("test CA: signing failed");
  }
  return cert;
}

template <class Write>
std::string pem_of(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  write(bio.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// ---- the protocol ------------------------------------------------------------------

bool verify_ed25519(const std::vector<std::uint8_t>& public_key, const std::vector<std::uint8_t>& message,
                    const std::vector<std::uint8_t>& signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), 32));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

std::string hmac_sha1_base64(const std::string& secret, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
  return proto::base64_standard(std::span<const std::uint8_t>(digest, length));
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  RAND_bytes(bytes.data(), static_cast<int>(count));
  return bytes;
}

struct Outgoing {
  RawFrameKind kind = RawFrameKind::Text;
  std::string data;
  bool reply = false;  // held back by the reply delay
  bool close = false;  // a close frame instead
};

// Makes a listening socket on 127.0.0.1:port in the calling thread's namespace.
tl::expected<int, std::string> listening_fd(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(fd);
    return tl::unexpected("listening on 127.0.0.1:" + std::to_string(port) + ": " + reason);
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

TestCertificateAuthority make_test_certificate_authority() {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) throw std::runtime_error("test CA: key generation failed");
  auto ca = make_certificate(ca_key.get(), "veltrino test CA", nullptr, ca_key.get(), 1);
  auto server = make_certificate(server_key.get(), "localhost", ca.get(), ca_key.get(), 2);
  TestCertificateAuthority authority;
  authority.ca_certificate_pem = pem_of([&](BIO* bio) { PEM_write_bio_X509(bio, ca.get()); });
  authority.server_certificate_pem = pem_of([&](BIO* bio) { PEM_write_bio_X509(bio, server.get()); });
  authority.server_key_pem = pem_of([&](BIO* bio) {
    PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return authority;
}

// What every session type offers the protocol code.
struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void enqueue(Outgoing item) = 0;
  virtual void drop() = 0;
  std::size_t number = 0;
  std::string device_id;
  json announced;  // the register message
  std::vector<std::uint8_t> public_key;
  std::vector<std::uint8_t> challenge;
  bool registered = false;
  bool proven = false;
};

struct Listener {
  std::optional<std::filesystem::path> netns;
  std::uint16_t port = 0;
  std::unique_ptr<tcp::acceptor> acceptor;
};

struct SignalingTestServer::Impl {
  Options options;
  TestCertificateAuthority authority;
  std::string turn_secret = proto::base64_standard(random_bytes(24));
  std::unique_ptr<ssl::context> tls_context;

  mutable std::mutex mutex;  // everything the test thread reads or sets
  std::vector<SignalingConnectionRecord> records;
  bool withhold = false;
  bool silent = false;
  std::chrono::milliseconds delay{0};
  std::shared_ptr<NetObserveState> net_state = std::make_shared<NetObserveState>();
  std::shared_ptr<AccountState> account_state = std::make_shared<AccountState>();
  HttpHandler handler = http_routes({{"/net/observe", net_observe_route(net_state)},
                                     {"/auth/refresh", auth_refresh_route(account_state)},
                                     {"/contacts", contacts_route(account_state)}});

  // Only on the server's thread:
  std::map<std::size_t, std::shared_ptr<SessionBase>> sessions;
  std::map<std::string, std::size_t> pins;  // PIN -> the creating session
  std::vector<std::unique_ptr<Listener>> listeners;
  std::size_t live_tasks = 0;
  bool stopping = false;

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;

  template <class F>
  auto on_io(F&& task) {
    using Result = decltype(task());
    std::promise<Result> done;
    auto future = done.get_future();
    asio::post(io, [&] {
      if constexpr (std::is_void_v<Result>) {
        task();
        done.set_value();
      } else {
        done.set_value(task());
      }
    });
    return future.get();
  }

  void start_accepting(Listener& listener) {
    ++live_tasks;
    asio::co_spawn(io, accept_loop(listener), asio::detached);
  }

  asio::awaitable<void> accept_loop(Listener& listener) {
    for (;;) {
      auto [ec, socket] = co_await listener.acceptor->async_accept(asio::as_tuple(use_awaitable));
      if (ec || stopping) break;
      ++live_tasks;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
    --live_tasks;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    if (tls_context) {
      beast::ssl_stream<beast::tcp_stream> secured(std::move(stream), *tls_context);
      boost::system::error_code ec;
      co_await secured.async_handshake(ssl::stream_base::server, redirect_error(use_awaitable, ec));
      if (!ec) co_await serve_http(std::move(secured));
    } else {
      co_await serve_http(std::move(stream));
    }
    --live_tasks;
  }

  template <class Next>
  asio::awaitable<void> serve_http(Next stream);

  HttpResponse answer_http(HttpRequest& request, const tcp::endpoint& remote) {
    http_set_remote_address(request, remote);
    HttpHandler installed;
    {
      std::lock_guard lock(mutex);
      installed = handler;
    }
    if (installed) return installed(request);
    HttpResponse response{http::status::not_found, request.version()};
    response.set(http::field::content_type, "text/plain");
    response.body() = "not found";
    return response;
  }

  std::size_t add_record(const HttpRequest& request) {
    std::lock_guard lock(mutex);
    SignalingConnectionRecord record;
    record.number = records.size() + 1;
    record.target = std::string(request.target());
    for (const auto& field : request) {
      record.handshake_headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    records.push_back(std::move(record));
    return records.size();
  }

  SignalingConnectionRecord& record_of(std::size_t number) { return records[number - 1]; }

  void reply(SessionBase& session, const json& message) {
    auto text = message.dump();
    {
      std::lock_guard lock(mutex);
      record_of(session.number).received.push_back(text);
    }
    session.enqueue(Outgoing{RawFrameKind::Text, std::move(text), true, false});
  }

  json presence_of(const SessionBase& session) const {
    json peer = {{"type", "peer_online"}, {"device_id", session.device_id}, {"own_device", false}};
    for (const char* member : {"display_name", "public_key", "platform", "quic", "transfer_addrs",
                               "device_type", "available"}) {
      if (session.announced.contains(member)) peer[member] = session.announced[member];
    }
    return peer;
  }

  json pin_peer_of(const SessionBase& session) const {
    json peer = {{"device_id", session.device_id}};
    for (const char* member : {"display_name", "public_key", "quic"}) {
      if (session.announced.contains(member)) peer[member] = session.announced[member];
    }
    return peer;
  }

  SessionBase* registered_session(const std::string& device_id) {
    for (auto& [number, session] : sessions) {
      if (session->registered && session->device_id == device_id) return session.get();
    }
    return nullptr;
  }

  void on_register(SessionBase& session, const json& message, bool withheld) {
    session.device_id = message.value("device_id", "");
    session.announced = message;
    if (auto key = proto::base64_standard_decode(message.value("public_key", ""))) {
      session.public_key = std::move(*key);
    }
    {
      std::lock_guard lock(mutex);
      record_of(session.number).device_id = session.device_id;
    }
    {
      std::lock_guard lock(net_state->mutex);
      net_state->device_keys[session.device_id] = session.public_key;
    }
    if (withheld) return;
    session.registered = true;
    reply(session, {{"type", "registered"}});
    session.challenge = random_bytes(32);
    reply(session, {{"type", "possession_challenge"},
                    {"challenge", proto::base64_standard(session.challenge)}});
    for (auto& [number, other] : sessions) {
      if (other.get() == &session || !other->registered) continue;
      reply(*other, presence_of(session));
      reply(session, presence_of(*other));
    }
  }

  void on_text(SessionBase& session, const std::string& text) {
    try {
      handle_text(session, text);
    } catch (const json::exception&) {
      // A member of an unexpected type: the message is ignored, as a server would.
    }
  }

  void handle_text(SessionBase& session, const std::string& text) {
    bool quiet = false;
    bool withheld = false;
    {
      std::lock_guard lock(mutex);
      record_of(session.number).texts.push_back(text);
      quiet = silent;
      withheld = withhold;
    }
    if (quiet) return;
    auto message = json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) return;
    const std::string type = message["type"];
    const json id = message.contains("id") ? message["id"] : json();
    if (type == "register") {
      on_register(session, message, withheld);
    } else if (type == "ping") {
      reply(session, {{"type", "pong"}});
    } else if (type == "prove_possession") {
      auto signature = proto::base64_standard_decode(message.value("signature", ""));
      std::vector<std::uint8_t> signed_message(crypto::labels::kSignalingPossession.begin(),
                                               crypto::labels::kSignalingPossession.end());
      signed_message.insert(signed_message.end(), session.challenge.begin(), session.challenge.end());
      if (signature && !session.challenge.empty() &&
          verify_ed25519(session.public_key, signed_message, *signature)) {
        session.proven = true;
        std::lock_guard lock(mutex);
        record_of(session.number).proven = true;
      }
    } else if (type == "signal") {
      if (auto* target = registered_session(message.value("to", ""))) {
        reply(*target, {{"type", "signal"},
                        {"from", session.device_id},
                        {"payload", message.contains("payload") ? message["payload"] : json()},
                        {"from_possession_proven", session.proven}});
      }
    } else if (type == "pin_create") {
      std::string pin = std::to_string(100000 + random_bytes(1)[0] * 3000 + session.number);
      pins[pin] = session.number;
      reply(session, {{"type", "pin_created"}, {"id", id}, {"pin", pin}});
    } else if (type == "pin_join") {
      const auto found = pins.find(message.value("pin", ""));
      const auto creator = found == pins.end() ? sessions.end() : sessions.find(found->second);
      if (creator == sessions.end()) {
        reply(session, {{"type", "error"}, {"id", id}, {"message", "unknown PIN"}});
        return;
      }
      reply(session, {{"type", "pin_joined"}, {"id", id}, {"peer", pin_peer_of(*creator->second)}});
      reply(*creator->second, {{"type", "pin_peer_joined"}, {"peer", pin_peer_of(session)}});
    } else if (type == "request_turn") {
      if (!session.proven) {
        reply(session, {{"type", "error"}, {"id", id}, {"message", "possession not proven"}});
        return;
      }
      const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch() + options.turn_lifetime)
                              .count();
      const std::string username = std::to_string(expiry) + ":" + session.device_id;
      json servers = json::array();
      servers.push_back({{"urls", json::array({"stun:127.0.0.1:3478"})}});
      servers.push_back({{"urls", json::array({"turn:127.0.0.1:3478?transport=udp"})},
                         {"username", username},
                         {"credential", hmac_sha1_base64(turn_secret, username)}});
      reply(session, {{"type", "turn_credentials"}, {"id", id}, {"ice_servers", servers}});
    }
  }

  void on_closed(SessionBase& session) {
    {
      std::lock_guard lock(mutex);
      record_of(session.number).open = false;
    }
    if (!session.registered || stopping) return;
    session.registered = false;
    if (registered_session(session.device_id) != nullptr) return;
    for (auto& [number, other] : sessions) {
      if (other->registered) reply(*other, {{"type", "peer_offline"}, {"device_id", session.device_id}});
    }
  }

  std::vector<SessionBase*> sessions_of(const std::string& device_id) {
    std::vector<SessionBase*> found;
    for (auto& [number, session] : sessions) {
      if (device_id.empty() || session->device_id == device_id) found.push_back(session.get());
    }
    return found;
  }

  tl::expected<void, std::string> open_listener(Listener& listener) {
    tl::expected<int, std::string> fd = tl::unexpected(std::string());
    if (listener.netns) {
      auto inside = NamespaceIoThread::start(*listener.netns);
      if (!inside) return tl::unexpected(inside.error());
      const auto port = listener.port;
      fd = (*inside)->run([](std::uint16_t wanted) -> asio::awaitable<tl::expected<int, std::string>> {
        co_return listening_fd(wanted);
      }(port));
    } else {
      fd = listening_fd(listener.port);
    }
    if (!fd) return tl::unexpected(fd.error());
    listener.port = local_port(*fd);
    on_io([&] {
      listener.acceptor = std::make_unique<tcp::acceptor>(io, tcp::v4(), *fd);
      start_accepting(listener);
    });
    return {};
  }

  void close_listeners() {
    on_io([&] {
      for (auto& listener : listeners) {
        if (listener->acceptor) {
          boost::system::error_code ignored;
          listener->acceptor->close(ignored);
        }
      }
    });
  }
};

namespace {

template <class Next>
struct Session final : SessionBase, std::enable_shared_from_this<Session<Next>> {
  Session(SignalingTestServer::Impl& server_in, Next stream) : server(server_in), ws(std::move(stream)) {}

  void enqueue(Outgoing item) override {
    queue.push_back(std::move(item));
    if (writing) return;
    writing = true;
    asio::co_spawn(server.io, pump(this->shared_from_this()), asio::detached);
  }

  void drop() override {
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  static asio::awaitable<void> pump(std::shared_ptr<Session> self) {
    while (!self->queue.empty()) {
      auto item = std::move(self->queue.front());
      self->queue.pop_front();
      std::chrono::milliseconds delay{0};
      if (item.reply) {
        std::lock_guard lock(self->server.mutex);
        delay = self->server.delay;
      }
      boost::system::error_code ec;
      if (delay.count() > 0) {
        asio::steady_timer timer(self->server.io, delay);
        co_await timer.async_wait(redirect_error(use_awaitable, ec));
      }
      if (item.close) {
        co_await self->ws.async_close(websocket::close_code::normal, redirect_error(use_awaitable, ec));
      } else if (item.kind == RawFrameKind::Ping) {
        co_await self->ws.async_ping(websocket::ping_data(item.data.c_str()), redirect_error(use_awaitable, ec));
      } else if (item.kind == RawFrameKind::Pong) {
        co_await self->ws.async_pong(websocket::ping_data(item.data.c_str()), redirect_error(use_awaitable, ec));
      } else {
        self->ws.text(item.kind == RawFrameKind::Text);
        co_await self->ws.async_write(asio::buffer(item.data), redirect_error(use_awaitable, ec));
      }
      if (ec) self->queue.clear();
    }
    self->writing = false;
  }

  SignalingTestServer::Impl& server;
  websocket::stream<Next> ws;
  std::deque<Outgoing> queue;
  bool writing = false;
};

}  // namespace

template <class Next>
asio::awaitable<void> SignalingTestServer::Impl::serve_http(Next stream) {
  beast::flat_buffer buffer;
  HttpRequest request;
  boost::system::error_code ec;
  co_await http::async_read(stream, buffer, request, redirect_error(use_awaitable, ec));
  if (ec) co_return;
  if (!websocket::is_upgrade(request)) {
    const auto remote = beast::get_lowest_layer(stream).socket().remote_endpoint(ec);
    auto response = answer_http(request, remote);
    // One request per connection.
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(stream, response, redirect_error(use_awaitable, ec));
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  auto session = std::make_shared<Session<Next>>(*this, std::move(stream));
  session->number = add_record(request);
  if (request.target() != "/ws") {
    session->drop();
    co_return;
  }
  co_await session->ws.async_accept(request, redirect_error(use_awaitable, ec));
  if (ec) co_return;
  sessions[session->number] = session;
  for (;;) {
    beast::flat_buffer frame;
    co_await session->ws.async_read(frame, redirect_error(use_awaitable, ec));
    if (ec) break;
    if (session->ws.got_text()) on_text(*session, beast::buffers_to_string(frame.data()));
  }
  sessions.erase(session->number);
  on_closed(*session);
}

SignalingTestServer::SignalingTestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<SignalingTestServer> SignalingTestServer::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (options.tls) {
    impl->authority = make_test_certificate_authority();
    impl->tls_context = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl->tls_context->use_certificate_chain(asio::buffer(impl->authority.server_certificate_pem));
    impl->tls_context->use_private_key(asio::buffer(impl->authority.server_key_pem),
                                       ssl::context::pem);
  }
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  std::unique_ptr<SignalingTestServer> server(new SignalingTestServer(std::move(impl)));
  auto& loopback = *server->impl_->listeners.emplace_back(std::make_unique<Listener>());
  if (auto opened = server->impl_->open_listener(loopback); !opened) {
    throw std::runtime_error("signaling test server: " + opened.error());
  }
  return server;
}

SignalingTestServer::~SignalingTestServer() {
  auto& impl = *impl_;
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
  while (impl.on_io([&] { return impl.live_tasks; }) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::string SignalingTestServer::ws_url() const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + "/ws";
}

const TestCertificateAuthority& SignalingTestServer::authority() const { return impl_->authority; }
const std::string& SignalingTestServer::turn_secret() const { return impl_->turn_secret; }

tl::expected<std::uint16_t, std::string> SignalingTestServer::listen_in_namespace(
    const std::filesystem::path& netns_path, std::uint16_t port) {
  auto listener = std::make_unique<Listener>();
  listener->netns = netns_path;
  listener->port = port;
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

void SignalingTestServer::restart() {
  refuse_connections(true);
  drop_all();
  refuse_connections(false);
}

void SignalingTestServer::send_raw(const std::string& device_id, RawFrameKind kind, std::string data) {
  impl_->on_io([&] {
    for (auto* session : impl_->sessions_of(device_id)) {
      if (kind == RawFrameKind::Text) {
        std::lock_guard lock(impl_->mutex);
        impl_->record_of(session->number).received.push_back(data);
      }
      session->enqueue(Outgoing{kind, data, false, false});
    }
  });
}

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

std::vector<std::string> SignalingTestServer::texts_of(const std::string& device_id) const {
  std::vector<std::string> texts;
  for (const auto& record : connections()) {
    if (record.device_id == device_id) texts.insert(texts.end(), record.texts.begin(), record.texts.end());
  }
  return texts;
}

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
