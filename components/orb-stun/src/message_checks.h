// The two checksums a STUN message carries, shared by the builders and by whoever must
// check a message someone else built (the tests check them against known messages).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace orb::stun {

// HMAC-SHA1 keyed with `key` over `covered`.
std::array<std::uint8_t, 20> stun_message_integrity(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> covered);
// CRC-32 of `covered` XOR 0x5354554E.
std::uint32_t stun_fingerprint_value(std::span<const std::uint8_t> covered);

}  // namespace orb::stun
