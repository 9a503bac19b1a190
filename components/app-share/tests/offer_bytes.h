// The smallest offer and its 85 bytes, typed from the field table rather than made by
// the encoder, for the tests of each layer that puts offers on the wire: alone as a
// payload record, or inside a manifest on the QUIC control stream.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "hex_bytes.h"
#include "orb/share/wire/payload_records.h"

namespace orb::share::testing {

inline TransferOffer minimal_offer() {
  TransferOffer offer;
  offer.file_name = "a";
  offer.file_size = 1000;
  offer.chunk_size = 262144;
  offer.total_chunks = 1;
  offer.sender_device_id = proto::Uuid{{0x6f, 0x1c, 0x9a, 0x52, 0x3b, 0x4d, 0x4e, 0x8f, 0x9a, 0x0b,
                                        0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b}};
  offer.sender_name = "b";
  for (std::uint8_t i = 0; i < 16; ++i)
    offer.send_nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  return offer;
}

// The offer above, field by field.
inline const std::vector<std::uint8_t> kMinimalOffer =
    hex("01 00 00 00 00 00 00 00  61"  // file_name "a"
        " e8 03 00 00 00 00 00 00"     // file_size 1000
        " 00 00 04 00"                 // chunk_size 262144
        " 01 00 00 00 00 00 00 00"     // total_chunks 1
        " 10 00 00 00 00 00 00 00  6f 1c 9a 52 3b 4d 4e 8f 9a 0b 1c 2d 3e 4f 5a 6b"  // sender id
        " 01 00 00 00 00 00 00 00  62"                        // sender_name "b"
        " 00"                                                 // preview absent
        " 00 00 00 00"                                        // compression None
        " 00"                                                 // relative_path absent
        " 00"                                                 // manifest absent
        " a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af");  // send_nonce

}  // namespace orb::share::testing
