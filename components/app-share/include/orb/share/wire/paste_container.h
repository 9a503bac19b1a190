// The container in which a clipboard-sync item travels as an ordinary file
// transfer of a file named ".slatebox": a u32 big-endian header length n, n bytes
// of UTF-8 JSON holding the PasteManifest, then the item's body. The header is read
// with the protocol's JSON reader, so its failures carry the reader's texts and
// positions; a file that cannot be unpacked is refused with a text, never a crash.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <tuple>
#include <vector>

#include "orb/proto/record_fields.h"

namespace orb::share {

inline constexpr std::string_view kPasteContainerName = ".slatebox";

// Members not listed are ignored, a repeated member fails, `version` and
// `content_type` are required and a missing `mime` means none. The three members
// may also come as an array in this order.
struct PasteManifest {
  static constexpr std::string_view kRecordName = "PasteManifest";
  std::uint8_t version = 0;
  std::string content_type;
  std::optional<std::string> mime;
  static constexpr auto members() {
    return std::tuple{proto::field("version", &PasteManifest::version),
                      proto::field("content_type", &PasteManifest::content_type),
                      proto::field("mime", &PasteManifest::mime)};
  }
  bool operator==(const PasteManifest&) const = default;
};

struct PasteItem {
  PasteManifest manifest;
  std::vector<std::uint8_t> body;
  bool operator==(const PasteItem&) const = default;
};

// Fewer than 4 bytes: "paste payload too short for header length"; fewer than
// 4 + n: "paste payload truncated before header end"; a header that is not a
// PasteManifest with only whitespace after it: "bad paste header: {reader's text}".
tl::expected<PasteItem, std::string> decode_paste_manifest(std::span<const std::uint8_t> file);

}  // namespace orb::share
