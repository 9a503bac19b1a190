// What the attacks share: option parsing, the mDNS socket and the records they send.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>

#include "hostile_peer.h"

namespace orb::hostile_peer {
namespace {

using namespace mesh::mdns;

constexpr std::uint16_t kMdnsPort = 5353;
constexpr const char* kLink = "lan0";

std::string failed(std::string_view step) {
  return fmt::format("{}: {}", step, std::strerror(errno));
}

bool names(const ResourceRecord& record, std::string_view name) {
  if (names_equal(record.name, name)) return true;
  const auto* ptr = std::get_if<PtrData>(&record.data);
  return ptr != nullptr && names_equal(ptr->target, name);
}

}  // namespace

std::optional<std::string> Options::text(const std::string& name) const {
  const auto found = values.find(name);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

tl::expected<std::uint64_t, std::string> Options::number(const std::string& name,
                                                         std::uint64_t fallback) const {
  const auto value = text(name);
  if (!value) return fallback;
  std::uint64_t parsed = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), parsed);
  if (error != std::errc() || end != value->data() + value->size()) {
    return tl::unexpected(fmt::format("--{} wants a number, not {}", name, *value));
  }
  return parsed;
}

tl::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options options;
  for (std::size_t at = 0; at < args.size(); ++at) {
    if (!args[at].starts_with("--") || args[at].size() == 2) {
      return tl::unexpected(fmt::format("unexpected argument {}", args[at]));
    }
    const std::string name(args[at].substr(2));
    const bool has_value = at + 1 < args.size() && !args[at + 1].starts_with("--");
    options.values[name] = has_value ? std::string(args[++at]) : std::string();
  }
  return options;
}

tl::expected<MdnsSender, std::string> MdnsSender::open(const std::string& source, int ttl) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return tl::unexpected(failed("socket"));
  MdnsSender sender(fd, source);
  const int on = 1;
  const unsigned char multicast_ttl = static_cast<unsigned char>(ttl);
  ip_mreqn link{};
  link.imr_ifindex = static_cast<int>(::if_nametoindex(kLink));
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &multicast_ttl, sizeof(multicast_ttl)) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &link, sizeof(link)) != 0) {
    return tl::unexpected(failed("socket options"));
  }
  // Bound to the port, not the address, so that the group's answers reach it too; the
  // source address is chosen per datagram below.
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(kMdnsPort);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof(bound)) != 0) {
    return tl::unexpected(failed("bind"));
  }
  ip_mreqn group = link;
  ::inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
    return tl::unexpected(failed("joining the mDNS group"));
  }
  in_addr from{};
  if (::inet_pton(AF_INET, source.c_str(), &from) != 1) {
    return tl::unexpected(fmt::format("not an IPv4 address: {}", source));
  }
  return sender;
}

MdnsSender::MdnsSender(MdnsSender&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), source_(std::move(other.source_)) {}

MdnsSender::~MdnsSender() {
  if (fd_ >= 0) ::close(fd_);
}

tl::expected<void, std::string> MdnsSender::send_one(const DnsMessage& message) {
  auto bytes = encode_message(message);
  if (!bytes) return tl::unexpected(std::string(dns_error_text(bytes.error())));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kMdnsPort);
  ::inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
  // The source address travels as packet info, so the address need not be the link's.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  iovec buffer{bytes->data(), bytes->size()};
  msghdr header{};
  header.msg_name = &to;
  header.msg_namelen = sizeof(to);
  header.msg_iov = &buffer;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof(control);
  cmsghdr* info = CMSG_FIRSTHDR(&header);
  info->cmsg_level = IPPROTO_IP;
  info->cmsg_type = IP_PKTINFO;
  info->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo packet{};
  packet.ipi_ifindex = static_cast<int>(::if_nametoindex(kLink));
  ::inet_pton(AF_INET, source_.c_str(), &packet.ipi_spec_dst);
  std::memcpy(CMSG_DATA(info), &packet, sizeof(packet));
  for (;;) {
    if (::sendmsg(fd_, &header, 0) >= 0) return {};
    // A flood outruns the socket buffer; wait for room rather than lose the packet.
    if (errno != ENOBUFS && errno != EAGAIN) return tl::unexpected(failed("sendmsg"));
    ::usleep(1000);
  }
}

tl::expected<std::size_t, std::string> MdnsSender::send(const DnsMessage& message) {
  std::size_t sent = 0;
  DnsMessage packet;
  packet.header = message.header;
  packet.questions = message.questions;
  auto flush = [&]() -> tl::expected<void, std::string> {
    if (packet.questions.empty() && packet.answers.empty() && packet.additionals.empty()) return {};
    if (auto done = send_one(packet); !done) return done;
    ++sent;
    packet.questions.clear();
    packet.answers.clear();
    packet.additionals.clear();
    return {};
  };
  for (auto* section : {&message.answers, &message.additionals}) {
    const bool answers = section == &message.answers;
    for (const auto& record : *section) {
      auto& into = answers ? packet.answers : packet.additionals;
      into.push_back(record);
      auto bytes = encode_message(packet);
      if (bytes && bytes->size() <= kMaxPacketBytes) continue;
      into.pop_back();
      if (auto done = flush(); !done) return tl::unexpected(done.error());
      (answers ? packet.answers : packet.additionals).push_back(record);
    }
  }
  if (auto done = flush(); !done) return tl::unexpected(done.error());
  return sent;
}

std::vector<std::string> MdnsSender::responses_naming(std::string_view name, int wait_ms) {
  std::vector<std::string> heard;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::vector<std::uint8_t> bytes(9000);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    sockaddr_in from{};
    socklen_t from_length = sizeof(from);
    const auto got = ::recvfrom(fd_, bytes.data(), bytes.size(), 0,
                                reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got <= 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
    if (source_ == text) continue;
    auto message = decode_message(std::span(bytes.data(), static_cast<std::size_t>(got)));
    if (!message || !message->header.is_response()) continue;
    bool naming = false;
    for (const auto* section : {&message->answers, &message->additionals}) {
      for (const auto& record : *section)
        naming = naming || names(record, name);
    }
    if (naming) heard.emplace_back(text);
  }
  return heard;
}

DnsMessage mdns_response() {
  DnsMessage message;
  message.header.flags = DnsHeader::kResponse | DnsHeader::kAuthoritative;
  return message;
}

void add_instance(DnsMessage& message, const std::string& label, const std::string& id,
                  const std::string& host, std::uint32_t ttl) {
  const std::string fullname = label + "." + std::string(kServiceType);
  // A key's worth of bytes in base64: what a parser of the announcement accepts.
  const std::string key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  message.answers.push_back({std::string(kServiceType), record_type::kPtr, record_class::kIn, false,
                             ttl, PtrData{fullname}});
  message.answers.push_back(
      {fullname, record_type::kSrv, record_class::kIn, true, ttl, SrvData{0, 0, 40000, host}});
  message.answers.push_back({fullname, record_type::kTxt, record_class::kIn, true, ttl,
                             TxtData{{"id=" + id, "name=Hostile " + label.substr(0, 8), "pk=" + key,
                                      "port=40000", "platform=linux"}}});
}

std::string numbered_uuid(std::uint64_t seed, std::uint64_t number) {
  return fmt::format("{:08x}-0000-4000-8000-{:012x}", static_cast<std::uint32_t>(seed),
                     number & 0xffffffffffffULL);
}

}  // namespace orb::hostile_peer
