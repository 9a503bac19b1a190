// A query and a planted announcement from a source the link should not believe: an
// address outside the link's subnets (which the device must hold on its link), or an
// on-link one sent with a TTL below 255, as if routed. A service that listens only to
// its link neither answers the query nor lists the planted device.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hostile_peer.h"

namespace orb::hostile_peer {

using namespace mesh::mdns;

int mdns_off_link(const Options& options) {
  const auto source = options.text("source");
  const auto ttl = options.number("ttl", 255);
  const auto wait_ms = options.number("wait-ms", 2000);
  if (!source || !ttl || !wait_ms || *ttl < 1 || *ttl > 255) {
    fmt::print(stderr, "mdns-off-link wants --source and a --ttl of 1 to 255\n");
    return kExitUsage;
  }
  auto sender = MdnsSender::open(*source, static_cast<int>(*ttl));
  if (!sender) {
    fmt::print(stderr, "{}\n", sender.error());
    return kExitFailed;
  }
  const auto id = numbered_uuid(0x0ff11e, *ttl);
  DnsMessage planted = mdns_response();
  const std::string host = "off-link.local.";
  add_instance(planted, id, id, host, 4500);
  planted.additionals.push_back({host, record_type::kA, record_class::kIn, true, 4500,
                                 AData{boost::asio::ip::make_address_v4("198.18.0.250")}});
  DnsMessage query;
  query.questions.push_back(
      {std::string(kServiceType), record_type::kPtr, record_class::kIn, false});
  for (const auto* message : {&planted, &query}) {
    if (auto sent = sender->send(*message); !sent) {
      fmt::print(stderr, "{}\n", sent.error());
      return kExitFailed;
    }
  }
  // Answers to the query come to the group; the planted device's own are not counted.
  const auto answers = sender->responses_naming(kServiceType, static_cast<int>(*wait_ms));
  fmt::print("planted={} answers={} answered_by={}\n", id, answers.size(), fmt::join(answers, ","));
  return kExitDone;
}

}  // namespace orb::hostile_peer
