/*
 * Encodes a message whole when it fits and otherwise rebuilds it answer by answer, closing a
 * datagram whenever the next answer would overflow it.
 */
#include "discovery/mdns/datagrams.h"

namespace orb::mesh::mdns {

tl::expected<std::vector<std::vector<std::uint8_t>>, DnsError> encode_datagrams(
    const DnsMessage& message, std::size_t max_bytes) {
  std::vector<std::vector<std::uint8_t>> datagrams;
  auto whole = encode_message(message);
  if (!whole) return tl::make_unexpected(whole.error());
  if (whole->size() <= max_bytes) {
    datagrams.push_back(std::move(*whole));
    return datagrams;
  }

  const bool response = message.header.is_response();
  DnsMessage part;
  part.header = message.header;
  // The flag is set again only when a query datagram is closed with more to follow.
  part.header.flags &= static_cast<std::uint16_t>(~DnsHeader::kTruncated);
  if (!response) {
    part.questions = message.questions;
    part.authorities = message.authorities;
  }
  // Records go in one at a time; a record that does not fit closes the datagram before
  // it (a record too big for any datagram still goes, alone).
  for (const auto& record : message.answers) {
    part.answers.push_back(record);
    // Name compression makes sizes depend on what came before, so the whole part is encoded again
    // for each answer. With a 12-byte header and 600-byte answers, two fit in 1440 bytes (1212)
    // and the third opens a new datagram.
    auto encoded = encode_message(part);
    if (!encoded) return tl::make_unexpected(encoded.error());
    if (encoded->size() <= max_bytes || part.answers.size() == 1) continue;
    part.answers.pop_back();
    if (!response) part.header.flags |= DnsHeader::kTruncated;
    auto full = encode_message(part);
    if (!full) return tl::make_unexpected(full.error());
    datagrams.push_back(std::move(*full));
    part.questions.clear();
    part.authorities.clear();
    part.answers = {record};
  }
  // The flag carried over from the datagram closed before must not mark the last one.
  part.header.flags &= static_cast<std::uint16_t>(~DnsHeader::kTruncated);
  auto last = encode_message(part);
  if (!last) return tl::make_unexpected(last.error());
  if (!part.answers.empty() || !part.questions.empty() || datagrams.empty()) {
    datagrams.push_back(std::move(*last));
  }
  return datagrams;
}

}  // namespace orb::mesh::mdns
