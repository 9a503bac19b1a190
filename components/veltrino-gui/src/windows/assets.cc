/*
 * Serves the program's web files from a table built into it: finds an entry by URL path, names its
 * content type and unpacks its Brotli data. find_asset hands back a pointer into the caller's
 * table, and decompress_asset turns that entry into its full bytes. Nothing is cached, so each
 * call decompresses again.
 */
#include "orb/gui/windows/assets.h"

#include <brotli/decode.h>

#include <array>

#include "orb/log/log.h"

namespace orb::gui::windows {
namespace {

constexpr std::string_view kLogTarget = "veltrino::assets";

const EmbeddedAsset* lookup(std::span<const EmbeddedAsset> table, std::string_view key) {
  for (const EmbeddedAsset& asset : table) {
    if (asset.key == key) return &asset;
  }
  return nullptr;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// A path such as "/settings/?tab=1" loses its query and then its slash, and is tried as
// "/settings", "/settings.html", "/settings/index.html" and last "/index.html". An unknown path
// therefore gets the index page, and null means that the table lacks that page too.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view url_path) {
  std::string_view path = url_path.substr(0, url_path.find_first_of("?#"));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string key;
  if (path.empty()) {
    key = "/index.html";
  } else if (path.front() == '/') {
    key = path;
  } else {
    key = "/" + std::string(path);
  }
  if (const EmbeddedAsset* hit = lookup(table, key)) return hit;
  for (std::string candidate : {key + ".html", key + "/index.html", std::string("/index.html")}) {
    log::debug(kLogTarget, "asset fallback", {{"path", key}, {"candidate", candidate}});
    if (const EmbeddedAsset* hit = lookup(table, candidate)) return hit;
  }
  return nullptr;
}

std::string_view asset_content_type(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array kTypes = {
      Type{".html", "text/html"},      Type{".js", "text/javascript"},
      Type{".mjs", "text/javascript"}, Type{".css", "text/css"},
      Type{".png", "image/png"},       Type{".svg", "image/svg+xml"},
      Type{".json", "application/json"}, Type{".woff2", "font/woff2"},
  };
  for (const Type& type : kTypes) {
    // The match is case-sensitive and takes in the dot, so "a.json" is not caught by ".js" and the
    // table's order does not matter.
    if (ends_with(key, type.extension)) return type.type;
  }
  return "application/octet-stream";
}

std::string_view asset_error_text(AssetError error) {
  switch (error) {
    case AssetError::Corrupt:
      return "embedded asset does not decompress";
  }
  return "embedded asset does not decompress";
}

tl::expected<std::string, AssetError> decompress_asset(const EmbeddedAsset& asset) {
  std::string bytes(asset.raw_length, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written. A stream
  // shorter than raw_length decodes without error, so the size comparison below is what rejects
  // it.
  std::size_t decoded_size = bytes.size();
  // One extra byte of room would hide a stream longer than the table says; the exact
  // size makes that case fail as corrupt.
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      asset.brotli.size(), asset.brotli.data(), &decoded_size,
      reinterpret_cast<std::uint8_t*>(bytes.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset.raw_length) {
    return tl::unexpected(AssetError::Corrupt);
  }
  return bytes;
}

}  // namespace orb::gui::windows
