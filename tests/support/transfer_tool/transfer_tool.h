// veltrino-transfer-tool: one side of a byte-stream transfer as a program of its own, for
// tests and benchmarks that need a sender or a receiver in another network namespace
// (a device of the test LAN), killed and restarted at will. Each side runs the real
// handshake and session code with the identity of its own data directory, exactly as the
// service would, and reports on stdout in lines of key=value fields.
//
//   veltrino-transfer-tool identity --data-dir DIR
//   veltrino-transfer-tool send --data-dir DIR --to ADDRESS --port PORT --peer-key HEX
//                               [--transfer-id UUID] [--nonce HEX] [--chunk-size N]
//                               [--depth N] FILE...
//   veltrino-transfer-tool receive --data-dir DIR ...
//
// `send` and `receive` run only inside a namespace of a test LAN (tests/support's
// TestLan), so nothing they send can leave the test's own network. Exit status: 0 done, 1 the
// transfer failed (its error on stderr), 2 wrong use or an environment that cannot run the tool.
//
// The sides live in files of their own: main and the shared helpers here, the sender
// in transfer_tool_send.cc, the receiver in transfer_tool_receive.cc.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/identity/device_identity.h"
#include "support/test_lan_namespace.h"

namespace orb::transfer_tool {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// `--name value` pairs and the positional arguments, in order.
struct ToolArgs {
  std::map<std::string, std::string, std::less<>> options;
  std::vector<std::string> positional;

  std::optional<std::string> get(std::string_view name) const;
};

// Every option must be one of `known` (names without the dashes) and have a value.
tl::expected<ToolArgs, std::string> parse_tool_args(std::span<const std::string_view> args,
                                                    std::span<const std::string_view> known);

// The identity of the data directory (created there when it has none), as the service
// loads it.
tl::expected<identity::DeviceIdentity, std::string> load_tool_identity(
    const std::filesystem::path& data_dir);

using test::in_test_lan_namespace;

// 64 lower-case hexadecimal digits, and back.
std::string key_hex(std::span<const std::uint8_t, 32> key);
std::optional<std::array<std::uint8_t, 32>> parse_key_hex(std::string_view text);
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// The sides, given the arguments after their command word. Each prints its own errors.
int transfer_tool_send(std::span<const std::string_view> args);
int transfer_tool_receive(std::span<const std::string_view> args);

}  // namespace orb::transfer_tool
