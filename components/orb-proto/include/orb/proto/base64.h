// Standard base64 (RFC 4648 alphabet with "+" and "/", padded with "="): the form of
// every key, signature and challenge in discovery records and signaling messages.
// Decoding is strict so that one byte string has exactly one accepted text: the length
// must be a multiple of four, padding must be canonical and the bits the last symbol
// carries beyond the data must be zero. Each failure has a fixed text that callers put
// behind their own context ("invalid public_key base64: invalid length 3").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace orb::proto {

// "" for no bytes.
std::string base64_standard(std::span<const std::uint8_t> bytes);

// Failures: "invalid length {n}", "invalid symbol `{c}` at {i}", "invalid padding",
// "non-zero trailing bits".
tl::expected<std::vector<std::uint8_t>, std::string> base64_standard_decode(std::string_view text);

}  // namespace orb::proto
