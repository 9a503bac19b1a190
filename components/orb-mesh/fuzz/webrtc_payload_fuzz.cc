// Arbitrary JSON text as a peer's WebRTC signal payload: the offer, answer and
// trickled-candidate readers must never crash; an offer or answer read must read the
// same after being written again, and a trickled candidate must survive its line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orb/mesh/webrtc/event_loop.h"
#include "orb/mesh/webrtc/sdp_exchange.h"
#include "orb/proto/json_reader.h"
#include "orb/webrtc/candidate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orb::mesh;
  const auto payload =
      orb::proto::parse_json_value(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!payload) return 0;
  for (const std::string_view type : {std::string_view("offer"), std::string_view("answer")}) {
    const auto read = webrtc_sdp_payload_read(*payload, type);
    if (!read) continue;
    const auto again = webrtc_sdp_payload_read(webrtc_sdp_payload(type, read->sdp, read->relay), type);
    if (!again || again->sdp != read->sdp || again->relay != read->relay) std::abort();
  }
  if (const auto candidate = trickle_candidate_from_payload(*payload)) {
    const auto line = orb::webrtc::candidate_line(*candidate);
    const auto reread = orb::webrtc::parse_candidate_line(line);
    if (!reread || reread->address != candidate->address || reread->type != candidate->type) std::abort();
  }
  return 0;
}
