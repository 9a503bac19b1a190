/*
 * Turns the tool's command line into options and positional arguments, and converts the keys and
 * numbers given as text, for both sides of the transfer. Bad input comes back as an error string
 * or an empty optional, never as an exception of its own, so the caller decides what to print and
 * how to exit. The identity itself comes from the runtime's loader.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "orb/runtime/device_identity_loading.h"
#include "transfer_tool.h"

namespace orb::transfer_tool {

std::optional<std::string> ToolArgs::get(std::string_view name) const {
  const auto found = options.find(name);
  if (found == options.end()) return std::nullopt;
  return found->second;
}

tl::expected<ToolArgs, std::string> parse_tool_args(std::span<const std::string_view> args,
                                                    std::span<const std::string_view> known) {
  ToolArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!arg.starts_with("--")) {
      parsed.positional.emplace_back(arg);
      continue;
    }
    const std::string_view name = arg.substr(2);
    // Checked before the value is taken, so a misspelt option is reported by name even when it
    // stands last.
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      return tl::unexpected("unknown option " + std::string(arg));
    }
    if (i + 1 == args.size()) return tl::unexpected("option " + std::string(arg) + " needs a value");
    // The next word is taken as it stands, even one starting with dashes, and a repeated option
    // keeps its last value.
    parsed.options[std::string(name)] = std::string(args[++i]);
  }
  return parsed;
}

tl::expected<identity::DeviceIdentity, std::string> load_tool_identity(
    const std::filesystem::path& data_dir) {
  return runtime::load_device_identity(data_dir);
}

std::string key_hex(std::span<const std::uint8_t, 32> key) {
  std::string out;
  out.reserve(64);
  for (const std::uint8_t byte : key) out += fmt::format("{:02x}", byte);
  return out;
}

std::optional<std::array<std::uint8_t, 32>> parse_key_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char* begin = text.data() + 2 * i;
    // Both digits must be consumed: "0x" parses as 0 but stops after one character, so it is
    // refused.
    auto [end, error] = std::from_chars(begin, begin + 2, key[i], 16);
    if (error != std::errc() || end != begin + 2) return std::nullopt;
  }
  return key;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text such as "12k", a minus sign and values beyond 64 bits are refused too.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace orb::transfer_tool
