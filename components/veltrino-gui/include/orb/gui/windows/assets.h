// The built front end lives inside the program as a table of Brotli-compressed files, so
// every window works with no file on disk. A page request names a URL path; `find_asset`
// picks the entry that answers it (unknown paths get the main page, so the page decides
// its view from the query string alone) and `decompress_asset` turns it back into the
// bytes the build produced. A failed decompression means a damaged build, never a bad
// request: the caller answers the page with an error.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace orb::gui::windows {

struct EmbeddedAsset {
  std::string_view key;  // "/index.html", "/assets/index-….js"
  std::span<const unsigned char> brotli;
  std::size_t raw_length;
};

// The table the build generated from the front end's output folder, sorted by key.
std::span<const EmbeddedAsset> embedded_assets();

// The entry that answers `url_path` (query and fragment are ignored): the path itself,
// then with ".html", then with "/index.html", then "/index.html". None only when the
// table has no main page.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view url_path);

// The type a page sees for a key: "text/html", "text/javascript" (.js and .mjs, which a
// module worker needs), "text/css", "image/png", "image/svg+xml", "application/json";
// "application/octet-stream" for anything else.
std::string_view asset_content_type(std::string_view key);

enum class AssetError { Corrupt };
std::string_view asset_error_text(AssetError error);

tl::expected<std::string, AssetError> decompress_asset(const EmbeddedAsset& asset);

}  // namespace orb::gui::windows
