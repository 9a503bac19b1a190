// How keys and paths appear in the transfer code's log lines and error texts:
// a key by its short id, never in full; a path by its last component.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace orb::share {

// The first 8 bytes of a 32-byte public key as 16 lower-case hex digits.
std::string hex_encode_key32(std::span<const std::uint8_t, 32> key);

// The path's last component as text (invalid UTF-8 replaced by U+FFFD), or the
// whole path when it has none ("/", "..", "").
std::string path_display_name(const std::filesystem::path& path);

}  // namespace orb::share
