// The popup placement as the service setting gives it: reading never crashes, what reads
// comes back within the value rules, and writing that placement reads back as itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "orb/gui/popups/popup_placement.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orb::gui::popups;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto placement = parse_popup_placement(text);
  if (popup_placement_clamp(placement) != placement) std::abort();
  const auto written = popup_placement_write(placement);
  auto again = read_popup_placement(written);
  if (!again || *again != placement) std::abort();
  if (popup_placement_write(*again) != written) std::abort();
  return 0;
}
