// Text rules the command line applies to what users type and what it prints: the
// Unicode lower-case mapping, padding counted in characters, and terminal-safe display
// of names chosen by a peer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orb::cli {

// Full Unicode lower-casing (invalid UTF-8 is replaced first).
std::string unicode_lower(std::string_view text);
// Characters (code points) of UTF-8 text.
std::size_t char_count(std::string_view text);
// Padded with spaces on the right or left to `width` characters; never cut.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);
// A name from outside for a terminal: control characters (C0, DEL, C1) become U+FFFD, so
// a carriage return or an escape sequence in it cannot rewrite what is shown around it.
std::string terminal_safe(std::string_view text);
// One decimal, to the nearest tenth, halfway cases to even.
std::string one_decimal(double value);

}  // namespace orb::cli
