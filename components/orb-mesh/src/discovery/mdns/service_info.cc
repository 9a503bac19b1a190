// The description of a service to register, checked before the responder sees it.
#include "orb/mesh/discovery/mdns/service_info.h"

#include <algorithm>

#include "orb/mesh/discovery/mdns/dns_message.h"
#include "orb/proto/quoted_text.h"

namespace orb::mesh::mdns {
namespace {

// The frame goes in as written and only the value passes through append_quoted_text, so callers
// put their own separator at the end of the frame.
std::string with_quoted(std::string_view frame, std::string_view value) {
  std::string text(frame);
  proto::append_quoted_text(text, value);
  return text;
}

// A name of at least two labels whose last is "local", written with its final dot.
std::optional<std::string> local_name(std::string name) {
  auto labels = name_labels(name);
  // "_http._tcp.local" has three labels ending in "local" and passes; "local" alone has one label
  // and is refused.
  if (!labels || labels->size() < 2 || !names_equal(labels->back(), "local")) return std::nullopt;
  // "box.local" and "box.local." are both stored as "box.local.", so later code can rely on the
  // final dot.
  if (!name.ends_with('.')) name.push_back('.');
  return name;
}

}  // namespace

std::string ServiceInfo::fullname() const {
  // Only the instance name is escaped, as it is a single label that may hold dots of its own;
  // service_type is already a dotted name and brings the final dot.
  return escape_label(instance_name) + "." + service_type;
}

tl::expected<ServiceInfo, std::string> service_info_build(
    std::string service_type, std::string instance_name, std::string host_name,
    std::vector<boost::asio::ip::address> addresses, bool auto_addresses, std::uint16_t port,
    std::vector<std::pair<std::string, std::string>> txt) {
  ServiceInfo info;
  // local_name gets a copy, which leaves service_type intact for the error text below.
  auto type = local_name(service_type);
  if (!type)
    return tl::unexpected(with_quoted("service type is not a name under local.: ", service_type));
  info.service_type = std::move(*type);

  if (instance_name.empty()) return tl::unexpected(std::string("instance name is empty"));
  // DNS limits a label to 63 bytes; size() counts bytes before escaping, not characters.
  if (instance_name.size() > 63) {
    return tl::unexpected(with_quoted("instance name longer than 63 bytes: ", instance_name));
  }
  info.instance_name = std::move(instance_name);
  // fullname() reads both members, so this check has to come after service_type and instance_name
  // are stored.
  if (!name_labels(info.fullname())) {
    return tl::unexpected(with_quoted(
        "instance and service type make a name longer than 255 bytes: ", info.fullname()));
  }

  auto host = local_name(host_name);
  if (!host)
    return tl::unexpected(with_quoted("host name is not a name under local.: ", host_name));
  info.host_name = std::move(*host);

  for (const auto& [key, value] : txt) {
    if (key.empty()) return tl::unexpected(std::string("TXT key is empty"));
    if (key.find('=') != std::string::npos) {
      return tl::unexpected(with_quoted("TXT key contains \"=\": ", key));
    }
    // A TXT string carries a one-byte length, and the 1 is the "=" between key and value: a 5-byte
    // key leaves room for a 249-byte value, 5 + 1 + 249 = 255.
    if (key.size() + 1 + value.size() > 255) {
      return tl::unexpected(with_quoted("TXT entry longer than 255 bytes: ", key));
    }
  }
  info.addresses = std::move(addresses);
  info.auto_addresses = auto_addresses;
  info.port = port;
  info.txt = std::move(txt);
  return info;
}

}  // namespace orb::mesh::mdns
