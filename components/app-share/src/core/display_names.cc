#include "orb/share/core/display_names.h"

#include <string_view>

#include "orb/proto/utf8.h"

namespace orb::share {

std::string hex_encode_key32(std::span<const std::uint8_t, 32> key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (std::size_t i = 0; i < 8; ++i) {
    out.push_back(kDigits[key[i] >> 4]);
    out.push_back(kDigits[key[i] & 0x0f]);
  }
  return out;
}

std::string path_display_name(const std::filesystem::path& path) {
  std::string_view rest = path.native();
  // Trailing separators and "." components name the component before them.
  for (;;) {
    while (rest.size() > 1 && rest.back() == '/')
      rest.remove_suffix(1);
    const auto slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last == "." && slash != std::string_view::npos && slash > 0) {
      rest = rest.substr(0, slash);
      continue;
    }
    if (last.empty() || last == "." || last == "..") return proto::utf8_lossy(path.native());
    return proto::utf8_lossy(last);
  }
}

}  // namespace orb::share
