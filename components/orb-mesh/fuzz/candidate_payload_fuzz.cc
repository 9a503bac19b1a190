// Arbitrary JSON text as a peer's candidate payload: reading it and filtering what it
// offers must never crash, every decoded candidate must survive a round trip through
// the encoder, and the filter must never exceed its cap nor keep an address twice.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "orb/mesh/candidates/candidate_messages.h"
#include "orb/proto/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orb::mesh;
  const auto payload =
      orb::proto::parse_json_value(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!payload) return 0;
  const auto message = quic_candidates_message_decode(*payload);
  if (!message) return 0;
  const auto again = quic_candidates_message_decode(
      quic_candidates_more_encode(message->candidates, message->more));
  if (!again || again->candidates != message->candidates) std::abort();

  std::vector<Candidate> targets;
  quic_candidates_filter_offered(message->candidates, targets);
  const std::size_t before = quic_candidates_filter_offered(message->candidates, targets);
  if (before != targets.size() || targets.size() > kQuicOfferedCandidateCap) std::abort();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    for (std::size_t j = i + 1; j < targets.size(); ++j) {
      if (targets[i].addr == targets[j].addr) std::abort();
    }
  }
  return 0;
}
