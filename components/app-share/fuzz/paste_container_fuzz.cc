// Arbitrary ".slatebox" files: unpacking refuses with a text or gives a manifest and
// a body that is exactly the rest of the file.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz_support.h"
#include "orb/share/wire/paste_container.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  auto item = orb::share::decode_paste_manifest(file);
  if (!item) {
    if (item.error().empty()) std::abort();
    return 0;
  }
  const std::size_t header = std::size_t{data[0]} << 24 | std::size_t{data[1]} << 16 |
                             std::size_t{data[2]} << 8 | std::size_t{data[3]};
  if (4 + header + item->body.size() != size) std::abort();
  if (!std::equal(item->body.begin(), item->body.end(), data + 4 + header)) std::abort();
  return 0;
}
