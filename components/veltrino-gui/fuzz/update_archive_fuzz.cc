// The unpacker on any bytes: it never crashes and never writes outside its folder. Each
// run unpacks into a fresh folder inside a fresh parent, and the parent must hold that
// folder alone afterwards.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "orb/gui/updater/update_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "veltrino-unpack-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 0;
  const fs::path parent = pattern;
  const fs::path into = parent / "release";
  fs::create_directory(into);
  const auto unpacked =
      orb::gui::updater::unpack_update_archive(std::string_view(reinterpret_cast<const char*>(data), size), into);
  if (!unpacked && !unpacked.error().starts_with("update archive: ")) std::abort();
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(parent)) {
    ++entries;
    if (entry.path() != into) std::abort();
  }
  if (entries != 1) std::abort();
  for (const auto& entry : fs::recursive_directory_iterator(into)) {
    if (!entry.is_regular_file() && !entry.is_directory()) std::abort();
  }
  fs::remove_all(parent);
  return 0;
}
