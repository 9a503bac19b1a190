// UTF-8 checks shared by every writer and reader of the protocol. Text from
// outside (file names, peer names, clipboard items) may hold invalid bytes;
// writers never fail on them: each maximal invalid subsequence becomes one
// U+FFFD, the same rule everywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orb::proto {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `text[0]` (1 to 4), or the
// negated length of the maximal invalid subpart found there (-1 to -3).
// `text` must not be empty.
int utf8_sequence_length(std::string_view text);

bool utf8_is_valid(std::string_view text);

// Appends `text` with every maximal invalid subsequence replaced by U+FFFD.
void utf8_append_lossy(std::string& out, std::string_view text);
std::string utf8_lossy(std::string_view text);

struct Utf8CodePoint {
  char32_t value = 0;
  std::size_t length = 0;  // bytes taken, 1 to 4
};

// The code point starting at `text[at]` (`at` inside the text); a maximal invalid
// subsequence reads as one U+FFFD as long as itself, as the lossy copy above replaces it.
Utf8CodePoint utf8_code_point_at(std::string_view text, std::size_t at);

}  // namespace orb::proto
