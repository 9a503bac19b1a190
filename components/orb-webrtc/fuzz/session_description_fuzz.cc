// Arbitrary text through the session description parse and the candidate line parse:
// neither may crash, and whatever the parse takes must come back the same through the
// writer and a second parse.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orb/webrtc/candidate.h"
#include "orb/webrtc/session_description.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto candidate = orb::webrtc::parse_candidate_line(text)) {
    const auto again = orb::webrtc::parse_candidate_line(orb::webrtc::candidate_line(*candidate));
    if (!again || again->address != candidate->address || again->type != candidate->type) std::abort();
  }
  auto description = orb::webrtc::session_description_parse(text);
  if (!description) return 0;
  description->skipped_candidates.clear();
  // Attribute values are taken up to the line end; ones the writer could not give back
  // as they were (a line break inside) never come from a line-based parse.
  const auto written = orb::webrtc::session_description_write(*description, 1);
  auto reparsed = orb::webrtc::session_description_parse(written);
  if (!reparsed) std::abort();
  reparsed->skipped_candidates.clear();
  if (!description->max_message_size) description->max_message_size = orb::webrtc::kMaxMessageSize;
  if (reparsed->ice_ufrag != description->ice_ufrag || reparsed->ice_pwd != description->ice_pwd ||
      reparsed->fingerprint != description->fingerprint || reparsed->setup != description->setup ||
      reparsed->candidates != description->candidates)
    std::abort();
  return 0;
}
