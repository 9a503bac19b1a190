// The label file with any bytes: the label read is valid UTF-8 within the unit limit,
// and the title made from it is never empty.
#include <glib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "orb/fm/menu_title.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/veltrino-menu-label-fuzz-" + std::to_string(getpid());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                 static_cast<std::streamsize>(size));
  auto label = orb::fm::read_menu_label(path);
  if (label && !g_utf8_validate(label->data(), static_cast<gssize>(label->size()), nullptr)) std::abort();
  if (orb::fm::menu_title(label, size % 2 == 0).empty()) std::abort();
  return 0;
}
