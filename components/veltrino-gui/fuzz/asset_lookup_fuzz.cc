// The asset lookup with any request path, and the decoder with any stream under any
// stated length: a lookup always lands on an entry of the table (or none without a
// main page), and a stream either decodes to exactly its stated length or is corrupt.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "orb/gui/windows/assets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orb::gui::windows;
  static const unsigned char kEmpty[] = {0x06};  // a Brotli stream of no bytes
  const EmbeddedAsset table[] = {{"/index.html", kEmpty, 0}, {"/assets/a.mjs", kEmpty, 0}, {"/x/index.html", kEmpty, 0}};
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const EmbeddedAsset* hit = find_asset(table, path);
  if (!hit) std::abort();
  (void)asset_content_type(path);

  const std::size_t stated = size == 0 ? 0 : data[0] * 64u;
  const EmbeddedAsset stream{"/f", {data, size}, stated};
  auto decoded = decompress_asset(stream);
  if (decoded && decoded->size() != stated) std::abort();
  return 0;
}
