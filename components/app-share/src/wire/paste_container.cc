/*
 * Splits a paste payload into its manifest and its content. The layout is a 4-byte big-endian
 * header length, the header text, then the body up to the end.
 */
#include "orb/share/wire/paste_container.h"

#include "orb/proto/record_reader.h"

namespace orb::share {

tl::expected<PasteItem, std::string> decode_paste_manifest(std::span<const std::uint8_t> file) {
  if (file.size() < 4) {
    return tl::unexpected(std::string("paste payload too short for header length"));
  }
  // Most significant byte first: 00 00 01 02 means 258. Each byte is widened before the shift so
  // that the top one cannot overflow an int.
  const std::uint64_t header_len = std::uint64_t{file[0]} << 24 | std::uint64_t{file[1]} << 16 |
                                   std::uint64_t{file[2]} << 8 | std::uint64_t{file[3]};
  // Subtracting cannot wrap, as the size is at least 4 here. A header that fills the rest exactly
  // is accepted and leaves an empty body.
  if (file.size() - 4 < header_len) {
    return tl::unexpected(std::string("paste payload truncated before header end"));
  }
  const auto header = file.subspan(4, static_cast<std::size_t>(header_len));
  auto manifest = proto::record_from_whole_text<PasteManifest>(
      std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
  if (!manifest) return tl::unexpected("bad paste header: " + manifest.error().display());
  const auto body = file.subspan(4 + header.size());
  // The body is copied, so the item does not depend on the caller's buffer.
  return PasteItem{std::move(*manifest), std::vector<std::uint8_t>(body.begin(), body.end())};
}

}  // namespace orb::share
