// Arbitrary datagrams through the DNS message decoder: it must never crash or read
// past the bytes, every failure must have a text, and whatever decodes must encode to
// bytes that decode to the same message.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "orb/mesh/discovery/mdns/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orb::mesh::mdns;
  auto decoded = decode_message(std::span(data, size));
  if (!decoded) {
    if (dns_error_text(decoded.error()).empty()) std::abort();
    return 0;
  }
  auto encoded = encode_message(*decoded);
  if (!encoded) std::abort();
  auto again = decode_message(*encoded);
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
