#include "orb/http/http_request.h"

#include <algorithm>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/beast/http/status.hpp>
#include <cstring>
#include <memory>
#include <mutex>

#include "orb/proto/origin.h"

namespace orb::http {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

bool append(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

// What the callbacks share with the request while libcurl runs it.
struct Transfer {
  CURL* handle = nullptr;
  BodyReading body_reading = BodyReading::Always;
  bool plaintext = false;
  bool head_done = false;
  bool stopped_after_head = false;
  bool body_too_long = false;
  std::size_t body_limit = kMaxBodyBytes;
  const std::function<void(std::string_view)>* on_body_piece = nullptr;
  std::optional<std::string> refused_address;
  std::string body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const bool blank = (length == 2 && data[0] == '\r' && data[1] == '\n') ||
                     (length == 1 && data[0] == '\n');
  if (!blank) return length;
  long status = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return length;  // an interim 1xx head; the final one follows
  transfer.head_done = true;
  const bool success = status >= 200 && status <= 299;
  if (transfer.body_reading == BodyReading::Never ||
      (transfer.body_reading == BodyReading::OnFailureOnly && success)) {
    transfer.stopped_after_head = true;
    return 0;  // ends the transfer here; the body stays unread
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.body.size() + length > transfer.body_limit) {
    transfer.body_too_long = true;
    return 0;
  }
  if (transfer.on_body_piece && *transfer.on_body_piece) (*transfer.on_body_piece)(std::string_view(data, length));
  transfer.body.append(data, length);
  return length;
}

std::string sockaddr_address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
              sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  } else {
    return "a non-IP address";
  }
  return text;
}

// The last word before each connect: a plaintext request never opens a socket to an
// address off this machine, whatever libcurl was about to connect to.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.plaintext) {
    const auto text = sockaddr_address_text(&address->addr);
    if (!proto::address_is_loopback(text)) {
      if (!transfer.refused_address) transfer.refused_address = text;
      return CURL_SOCKET_BAD;
    }
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// "host:port:addr,addr" for CURLOPT_RESOLVE; IPv6 addresses in brackets.
std::string resolve_entry(const std::string& host, std::uint16_t port,
                          const std::vector<Endpoint>& endpoints) {
  std::string entry = host + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    if (i > 0) entry += ',';
    const auto address = endpoints[i].address();
    entry += address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  }
  return entry;
}

bool host_is_address_literal(const std::string& host) {
  boost::system::error_code error;
  boost::asio::ip::make_address(host, error);
  return !error;
}

}  // namespace

tl::expected<std::vector<Endpoint>, std::string> system_resolve(const std::string& host,
                                                                std::uint16_t port) {
  if (proto::host_never_resolves(host)) return tl::unexpected("host not found: " + host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (error != 0) {
    return tl::unexpected(std::string("failed to look up address information: ") +
                          gai_strerror(error));
  }
  std::vector<Endpoint> endpoints;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    Endpoint endpoint;
    if (entry->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  freeaddrinfo(found);
  return endpoints;
}

namespace {

// Adds the request's extra roots to the store of the connection's OpenSSL context.
CURLcode add_extra_roots(CURL*, void* context, void* roots_pointer) {
  const auto& roots = *static_cast<const std::vector<std::string>*>(roots_pointer);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
  for (const auto& pem : roots) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return CURLE_OUT_OF_MEMORY;
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, certificate);
      X509_free(certificate);
    }
    BIO_free(bio);
  }
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace

tl::expected<Response, Error> perform(const Request& request, const Resolver& resolver) {
  global_init_once();
  auto origin = proto::origin_parse(request.url);
  if (!origin) return tl::unexpected(Error{origin.error()});

  std::vector<Endpoint> endpoints;
  if (request.pinned) {
    endpoints.push_back(*request.pinned);
  } else {
    auto resolved = resolver(origin->host, origin->port);
    if (!resolved) return tl::unexpected(Error{resolved.error()});
    endpoints = std::move(*resolved);
  }
  if (endpoints.empty()) {
    return tl::unexpected(Error{"the host name resolved to no address"});
  }
  std::vector<std::string> addresses;
  for (const auto& endpoint : endpoints) addresses.push_back(endpoint.address().to_string());
  if (auto allowed = proto::plaintext_check(*origin, addresses); !allowed) {
    return tl::unexpected(Error{allowed.error()});
  }

  EasyHandle easy(curl_easy_init());
  if (!easy) return tl::unexpected(Error{"the HTTP client could not be created"});
  CURL* handle = easy.get();
  Transfer transfer;
  transfer.handle = handle;
  transfer.body_reading = request.body_reading;
  transfer.plaintext = !origin->secure;
  transfer.body_limit = request.body_limit;
  transfer.body.reserve(std::min(request.body_expected, request.body_limit));
  transfer.on_body_piece = &request.on_body_piece;
  char error_text[CURL_ERROR_SIZE] = {};

  HeaderList resolve_list;
  HeaderList header_list;
  if (!host_is_address_literal(origin->host) &&
      !append(resolve_list, resolve_entry(origin->host, origin->port, endpoints))) {
    return tl::unexpected(Error{"out of memory"});
  }
  for (const auto& [name, value] : request.headers) {
    if (!append(header_list, name + ": " + value)) return tl::unexpected(Error{"out of memory"});
  }

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  if (!request.extra_roots_pem.empty()) {
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, add_extra_roots);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &request.extra_roots_pem);
  }
  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (request.max_redirects > 0) {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, request.max_redirects);
  }
  if (request.stall_bytes_per_second > 0 && request.stall_time.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, request.stall_bytes_per_second);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_time.count()));
  }
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  if (resolve_list) curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve_list.get());
  if (header_list) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
  if (request.pinned) curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
  }
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  if (request.body) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
  }
  if (request.method != (request.body ? "POST" : "GET")) {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &transfer);

  const CURLcode code = curl_easy_perform(handle);
  if (transfer.refused_address) {
    return tl::unexpected(Error{proto::plaintext_refusal_text(*transfer.refused_address)});
  }
  const bool ended_by_us = code == CURLE_WRITE_ERROR && transfer.stopped_after_head;
  if (code != CURLE_OK && !ended_by_us) {
    if (transfer.body_too_long) {
      return tl::unexpected(Error{request.body_limit_text, transfer.body.size()});
    }
    return tl::unexpected(Error{error_text[0] != '\0' ? std::string(error_text)
                                                      : std::string(curl_easy_strerror(code)),
                                transfer.body.size(), code == CURLE_PARTIAL_FILE});
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  Response response;
  response.status = static_cast<unsigned>(status);
  response.body = std::move(transfer.body);
  return response;
}

std::string status_text(unsigned status) {
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason.empty() || reason == "<unknown-status>") return std::to_string(status);
  return std::to_string(status) + " " + std::string(reason);
}

std::string endpoint_text(const Endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace orb::http
