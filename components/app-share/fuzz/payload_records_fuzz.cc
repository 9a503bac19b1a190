// Arbitrary payloads through every record decoder: a decoder refuses or gives a
// record, never crashes or allocates what the payload cannot hold, and a record it
// gives encodes back to exactly the bytes it was read from, which decode to the
// same record again.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "orb/share/wire/payload_records.h"
#include "orb/share/quic/quic_control_frame.h"

using namespace orb::share;

namespace {

template <class Decode, class Encode>
void round_trip(std::span<const std::uint8_t> payload, Decode decode, Encode encode) {
  auto record = decode(payload);
  if (!record) return;
  const std::vector<std::uint8_t> bytes = encode(*record);
  if (bytes.size() > payload.size()) std::abort();
  if (!std::equal(bytes.begin(), bytes.end(), payload.begin())) std::abort();
  auto again = decode(bytes);
  if (!again || !(*again == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      round_trip(payload, transfer_payload_decode_offer, [](const TransferOffer& offer) {
        auto bytes = transfer_offer_encode_vec(offer);
        if (bytes.size() != transfer_offer_encoded_len(offer)) std::abort();
        return bytes;
      });
      break;
    case 1:
      round_trip(payload, transfer_payload_decode_key_exchange, [](const KeyExchangePayload& p) {
        auto bytes = key_exchange_payload_encode_vec(p);
        if (bytes.size() != key_exchange_payload_encoded_len(p)) std::abort();
        return bytes;
      });
      break;
    case 2:
      round_trip(payload, transfer_payload_decode_resume,
                 [](const ResumePayload& p) { return resume_payload_encode(p); });
      break;
    case 3:
      round_trip(payload, resume_ack_payload_decode,
                 [](const ResumeAckPayload& p) { return resume_ack_payload_encode(p); });
      break;
    case 4:
      round_trip(payload, done_payload_decode,
                 [](const DonePayload& p) { return done_payload_encode(p); });
      break;
    case 5: {
      auto decode = [](std::span<const std::uint8_t> bytes) { return manifest_decode(bytes); };
      auto record = decode(payload);
      if (!record) break;
      const auto bytes = control_payload_encode(*record);
      if (bytes.size() > payload.size() ||
          !std::equal(bytes.begin(), bytes.end(), payload.begin())) {
        std::abort();
      }
      auto again = decode(bytes);
      if (!again || again->transfer_id != record->transfer_id || again->files != record->files) {
        std::abort();
      }
      break;
    }
    case 6: {
      auto signature = auth_payload_decode(payload);
      if (!signature) break;
      if (signature->size() + 8 > payload.size()) std::abort();
      if (auto exact = auth_signature_from_payload(*signature)) {
        const auto bytes = auth_payload_encode(*exact);
        if (bytes.size() > payload.size() ||
            !std::equal(bytes.begin(), bytes.end(), payload.begin())) {
          std::abort();
        }
        auto again = auth_payload_decode(bytes);
        if (!again ||
            !std::equal(again->begin(), again->end(), signature->begin(), signature->end())) {
          std::abort();
        }
      }
      break;
    }
  }
  return 0;
}
