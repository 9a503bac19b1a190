/*
 * Plays prepared replies over real sockets and builds the STUN bytes such replies can carry.
 * start() spawns a thread that opens the sockets itself, reports the outcome through a promise,
 * then loops over UDP datagrams or TLS connections until the stopping flag is set. Both loops hand
 * each request to step(), which records it, wakes waiters and picks the reply by a counter. One
 * mutex guards the request list and that counter; the thread uses the sockets and the TLS context
 * without a lock.
 */
#include "support/scripted_turn_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "orb/stun/turn_stream_frame.h"
#include "support/namespace_io_thread.h"

namespace orb::test {

namespace {

void put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put32(Bytes& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value));
}

sockaddr_storage native_of(const stun::SocketAddress& address, socklen_t& length) {
  sockaddr_storage storage{};
  std::memcpy(&storage, address.data(), address.size());
  length = static_cast<socklen_t>(address.size());
  return storage;
}

stun::SocketAddress address_of(const sockaddr_storage& storage) {
  stun::SocketAddress address;
  std::memcpy(address.data(), &storage,
              storage.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  return address;
}

int bound_socket(const stun::SocketAddress& address, int type, std::string& error) {
  const int fd = ::socket(address.address().is_v6() ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = fmt::format("socket: {}", std::strerror(errno));
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t length = 0;
  const auto native = native_of(address, length);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&native), length) != 0) {
    // The message is built before close(), which may overwrite errno.
    error = fmt::format("bind {}: {}", address.address().to_string(), std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

stun::SocketAddress local_of(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  return address_of(storage);
}

bool readable(int fd, int milliseconds) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, milliseconds) > 0;
}

}  // namespace

// The length field leaves out the padding. A 5-byte value gives 4 + 5 = 9 bytes, padded with zeros
// to 12, with 5 in the length field.
Bytes scripted_attribute(std::uint16_t type, const Bytes& value) {
  Bytes out;
  put16(out, type);
  put16(out, static_cast<std::uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}

Bytes scripted_text_attribute(std::uint16_t type, const std::string& value) {
  return scripted_attribute(type, Bytes(value.begin(), value.end()));
}

// The code is split into hundreds and remainder, so 401 becomes the bytes 0, 0, 4, 1, with no
// reason phrase after them.
Bytes scripted_error_code(std::uint16_t code) {
  Bytes value{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
  return scripted_attribute(stun::kAttrErrorCode, value);
}

Bytes scripted_lifetime(std::uint32_t seconds) {
  Bytes value;
  put32(value, seconds);
  return scripted_attribute(stun::kAttrLifetime, value);
}

Bytes scripted_xor_address(std::uint16_t type, const Bytes& request,
                           const stun::SocketAddress& address) {
  Bytes value{0, static_cast<std::uint8_t>(address.address().is_v6() ? 0x02 : 0x01)};
  // Port 3478 is 0x0D96; XOR with the upper half of the cookie, 0x2112, gives 0x2C84.
  put16(value, static_cast<std::uint16_t>(address.port() ^ (stun::kMagicCookie >> 16)));
  // The mask is the cookie followed by the request's 12-byte transaction id. IPv6 uses all 16
  // bytes, IPv4 only the first four, so an IPv4 result does not depend on the transaction id.
  Bytes mask;
  put32(mask, stun::kMagicCookie);
  mask.insert(mask.end(), request.begin() + 8, request.begin() + 20);
  if (address.address().is_v6()) {
    const auto bytes = address.address().to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i) value.push_back(bytes[i] ^ mask[i]);
  } else {
    const auto bytes = address.address().to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; ++i) value.push_back(bytes[i] ^ mask[i]);
  }
  return scripted_attribute(type, value);
}

Bytes scripted_answer(const Bytes& request, std::uint16_t type,
                      const std::vector<Bytes>& attributes) {
  Bytes body;
  for (const auto& attribute : attributes) body.insert(body.end(), attribute.begin(), attribute.end());
  Bytes out;
  put16(out, type);
  // The length counts the attributes without the 20-byte header: one 12-byte attribute gives 12
  // here and a message of 32 bytes.
  put16(out, static_cast<std::uint16_t>(body.size()));
  // Copies the cookie and the transaction id, by which a client matches an answer to its request;
  // the request must hold at least 20 bytes.
  out.insert(out.end(), request.begin() + 4, request.begin() + 20);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

ScriptedStep scripted_once(std::function<Bytes(const Bytes& request)> bytes) {
  return [bytes = std::move(bytes)](const Bytes& request, const stun::SocketAddress&) {
    return ScriptedReply{{ScriptedSend{bytes(request)}}, false};
  };
}

ScriptedStep scripted_challenge(std::string realm, std::string nonce) {
  return scripted_once([realm, nonce](const Bytes& request) {
    return scripted_answer(request, 0x0113,
                           {scripted_error_code(401),
                            scripted_text_attribute(stun::kAttrRealm, realm),
                            scripted_text_attribute(stun::kAttrNonce, nonce)});
  });
}

// The source is the datagram's sender over UDP and the connection's peer over TLS.
ScriptedStep scripted_binding_answer() {
  return [](const Bytes& request, const stun::SocketAddress& source) {
    return ScriptedReply{
        {ScriptedSend{scripted_answer(
            request, stun::kBindingSuccess,
            {scripted_xor_address(stun::kAttrXorMappedAddress, request, source)})}},
        false};
  };
}

struct ScriptedTurnServer::Impl {
  Options options;
  int fd = -1;
  int other_fd = -1;  // UDP: the other port
  SSL_CTX* tls = nullptr;
  stun::SocketAddress bound;
  std::atomic<bool> stopping{false};
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Bytes> requests;
  // Counts across connections, so a client that reconnects over TLS gets the next step of the
  // script, not the first again.
  std::size_t next_step = 0;

  // Also runs after a failed open(), hence the tests for what was never opened. The thread is
  // joined first, because its loops still use what is released below.
  ~Impl() {
    stopping = true;
    if (thread.joinable()) thread.join();
    if (fd >= 0) ::close(fd);
    if (other_fd >= 0) ::close(other_fd);
    if (tls != nullptr) SSL_CTX_free(tls);
  }

  // The reply for one more request, recorded first.
  ScriptedReply step(const Bytes& request, const stun::SocketAddress& source) {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      index = next_step++;
    }
    // The step runs outside the lock, so a slow one does not block requests(). A waiter may
    // therefore wake before the reply has been sent.
    changed.notify_all();
    if (index >= options.script.size()) return {};
    return options.script[index](request, source);
  }

  // Runs on the server's thread after any namespace has been entered, so the sockets are created
  // there. On failure, what is already open stays in the fields for ~Impl to release.
  tl::expected<void, std::string> open() {
    std::string error;
    if (!options.tls) {
      fd = bound_socket(options.address, SOCK_DGRAM, error);
      if (fd < 0) return tl::unexpected(error);
      other_fd = bound_socket(stun::SocketAddress(options.address.address(), 0), SOCK_DGRAM, error);
      if (other_fd < 0) return tl::unexpected(error);
    } else {
      fd = bound_socket(options.address, SOCK_STREAM, error);
      if (fd < 0) return tl::unexpected(error);
      if (::listen(fd, 8) != 0) return tl::unexpected(fmt::format("listen: {}", std::strerror(errno)));
      tls = SSL_CTX_new(TLS_server_method());
      BIO* cert_bio = BIO_new_mem_buf(options.tls->certificate_pem.data(),
                                      static_cast<int>(options.tls->certificate_pem.size()));
      X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
      BIO_free(cert_bio);
      BIO* key_bio = BIO_new_mem_buf(options.tls->key_pem.data(),
                                     static_cast<int>(options.tls->key_pem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
      BIO_free(key_bio);
      const bool loaded = cert != nullptr && key != nullptr &&
                          SSL_CTX_use_certificate(tls, cert) == 1 &&
                          SSL_CTX_use_PrivateKey(tls, key) == 1;
      X509_free(cert);
      EVP_PKEY_free(key);
      if (!loaded) return tl::unexpected(std::string("the scripted server's TLS identity did not load"));
    }
    bound = local_of(fd);
    return {};
  }

  void run_udp() {
    std::vector<std::uint8_t> buffer(65536);
    while (!stopping) {
      // Wakes at least every 50 ms to look at the stopping flag, which bounds how long the
      // destructor waits for an idle server.
      if (!readable(fd, 50)) continue;
      sockaddr_storage source{};
      socklen_t length = sizeof source;
      const auto got = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                  reinterpret_cast<sockaddr*>(&source), &length);
      if (got < 0) continue;
      const auto from = address_of(source);
      const auto reply = step(Bytes(buffer.begin(), buffer.begin() + got), from);
      for (const auto& send : reply.sends) {
        ::sendto(send.from_other_port ? other_fd : fd, send.bytes.data(), send.bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&source), length);
      }
    }
  }

  // One connection at a time: its requests cut out of the stream and answered in order.
  void serve_connection(int connection) {
    // The 100 ms receive timeout makes a blocked SSL_accept or SSL_read come back with WANT_READ,
    // so both loops below notice stopping while the client is quiet.
    timeval limit{0, 100000};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* session = SSL_new(tls);
    SSL_set_fd(session, connection);
    bool open = false;
    while (!stopping) {
      const int accepted = SSL_accept(session);
      if (accepted == 1) {
        open = true;
        break;
      }
      const int reason = SSL_get_error(session, accepted);
      if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) break;
    }
    // SSL_get_error also looks at the thread's error queue, so entries left over from the
    // handshake could spoil a later verdict.
    ERR_clear_error();
    stun::TurnStreamBuffer stream = stun::turn_stream_buffer_new();
    std::vector<std::uint8_t> chunk(16384);
    const auto peer = [&] {
      sockaddr_storage storage{};
      socklen_t length = sizeof storage;
      ::getpeername(connection, reinterpret_cast<sockaddr*>(&storage), &length);
      return address_of(storage);
    }();
    while (open && !stopping) {
      const int got = SSL_read(session, chunk.data(), static_cast<int>(chunk.size()));
      if (got <= 0) {
        const int reason = SSL_get_error(session, got);
        ERR_clear_error();
        if (reason == SSL_ERROR_WANT_READ || (reason == SSL_ERROR_SYSCALL && errno == EAGAIN)) continue;
        break;
      }
      stream.insert(stream.end(), chunk.begin(), chunk.begin() + got);
      // One read may bring several messages or part of one; an incomplete one waits in stream for
      // more bytes. A reply that closes ends the loop and leaves later messages unanswered.
      while (open) {
        auto split = stun::turn_stream_frame_split(stream);
        auto* message = std::get_if<stun::TurnStreamMessage>(&split);
        if (message == nullptr) break;
        const auto reply = step(message->bytes, peer);
        for (const auto& send : reply.sends) {
          // Ten bytes in pieces of 4 go out as 4, 4 and 2, each in an SSL_write of its own. An
          // empty send never enters the loop, whose step could then be 0.
          const std::size_t piece = send.piece == 0 ? send.bytes.size() : send.piece;
          for (std::size_t at = 0; at < send.bytes.size(); at += piece) {
            const auto size = std::min(piece, send.bytes.size() - at);
            SSL_write(session, send.bytes.data() + at, static_cast<int>(size));
          }
        }
        if (reply.close) open = false;
      }
    }
    // SSL_free does not close a descriptor given by SSL_set_fd, so that is done separately.
    SSL_free(session);
    ::close(connection);
  }

  void run_tls() {
    while (!stopping) {
      if (!readable(fd, 50)) continue;
      const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      serve_connection(connection);
    }
  }
};

tl::expected<std::unique_ptr<ScriptedTurnServer>, std::string> ScriptedTurnServer::start(
    Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // The thread captures this promise by reference. It stays alive because start() blocks in
  // ready.get() until the thread has set it, which each path does once.
  std::promise<tl::expected<void, std::string>> opened;
  auto ready = opened.get_future();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw, &opened] {
    if (raw->options.netns) {
      auto entered = enter_network_namespace(*raw->options.netns);
      if (!entered) {
        opened.set_value(tl::unexpected(entered.error()));
        return;
      }
    }
    auto result = raw->open();
    const bool good = result.has_value();
    opened.set_value(std::move(result));
    if (!good) return;
    if (raw->options.tls) {
      raw->run_tls();
    } else {
      raw->run_udp();
    }
  });
  auto result = ready.get();
  if (!result) return tl::unexpected(result.error());
  return std::unique_ptr<ScriptedTurnServer>(new ScriptedTurnServer(std::move(impl)));
}

ScriptedTurnServer::ScriptedTurnServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScriptedTurnServer::~ScriptedTurnServer() = default;

stun::SocketAddress ScriptedTurnServer::address() const { return impl_->bound; }

std::vector<Bytes> ScriptedTurnServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool ScriptedTurnServer::wait_for_requests(std::size_t count,
                                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // Returns at once when enough requests are already recorded.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

}  // namespace orb::test
