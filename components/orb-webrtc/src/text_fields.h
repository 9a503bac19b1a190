// Small text helpers the SDP and candidate parsers share.
#pragma once

#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

namespace orb::webrtc {

// Cuts protocol lines into fields without copying: the results are views into the caller's text,
// which must outlive them. The line helper strips trailing CR, LF and spaces, so the last field
// carries none of them. The number and comparison helpers then judge single fields.
inline std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
    line.remove_suffix(1);
  return line;
}

inline std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    // Runs of spaces count as one separator, so "a  b " gives two fields and a blank text gives
    // none; tabs do not separate.
    const std::size_t start = at;
    while (at < text.size() && text[at] != ' ') ++at;
    if (at > start) fields.push_back(text.substr(start, at - start));
  }
  return fields;
}

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole field must be digits that fit Number: "12x" stops early, and 65536 overflows a
  // std::uint16_t.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

inline bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A plain char may be negative, which std::tolower does not accept, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

inline bool ascii_ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  // The length test comes first because the subtraction would wrap for a text shorter than the
  // suffix.
  return text.size() >= suffix.size() &&
         ascii_equal_ignoring_case(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace orb::webrtc
