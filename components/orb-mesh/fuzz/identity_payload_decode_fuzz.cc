// Arbitrary bytes as a peer's identity record: the decoder must never crash or read
// past them, every refusal is a Parse error with a text, and whatever decodes writes
// back to a record that decodes to the same values.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "orb/mesh/discovery/ble/identity_payload.h"
#include "orb/proto/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orb::mesh;
  const std::vector<std::uint8_t> bytes(data, data + size);
  auto decoded = ble::identity_payload_decode(bytes);
  if (!decoded) {
    if (decoded.error().kind() != DiscoveryError::Kind::Parse || decoded.error().detail().empty()) {
      std::abort();
    }
    return 0;
  }
  std::optional<std::string> pk;
  if (!decoded->public_key.empty()) pk = orb::proto::base64_standard(decoded->public_key);
  auto again = ble::identity_payload_decode(
      ble::identity_payload_write(decoded->id, decoded->display_name, pk, decoded->quic));
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
