/*
 * Picks a command from the first argument and turns its outcome into the process exit code. main
 * sets up libsodium and a stderr log sink, then print_identity answers identity at once, in
 * whatever namespace it runs. send and receive go on only after in_test_lan_namespace has answered
 * yes, and each gets the arguments that follow the command. Bad arguments, an identity that
 * print_identity cannot load and a refused namespace end with kExitUsage.
 */
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "orb/crypto/sodium_init.h"
#include "orb/log/console_sink.h"
#include "orb/log/log_filter.h"
#include "transfer_tool.h"

namespace {

using namespace orb::transfer_tool;

constexpr std::string_view kUsage =
    "usage: veltrino-transfer-tool identity --data-dir DIR\n"
    "       veltrino-transfer-tool send --data-dir DIR --to ADDRESS --port PORT --peer-key HEX\n"
    "                                   [--transfer-id UUID] [--nonce HEX] [--chunk-size N]\n"
    "                                   [--depth N] FILE...\n"
    "       veltrino-transfer-tool receive --data-dir DIR ...\n";

// This device's id and public key, for the other side's --peer-key.
int print_identity(std::span<const std::string_view> args) {
  constexpr std::string_view kKnown[] = {"data-dir"};
  auto parsed = parse_tool_args(args, kKnown);
  if (!parsed || !parsed->get("data-dir") || !parsed->positional.empty()) {
    // A parse error goes above the usage text; a missing --data-dir or a stray positional argument
    // prints the usage alone.
    fmt::print(stderr, "{}{}", parsed ? "" : parsed.error() + "\n", kUsage);
    return kExitUsage;
  }
  auto identity = load_tool_identity(*parsed->get("data-dir"));
  if (!identity) {
    fmt::print(stderr, "cannot load the identity: {}\n", identity.error());
    return kExitUsage;
  }
  fmt::print("device_id={} public_key={}\n", orb::proto::uuid_to_string(identity->id),
             key_hex(identity->public_key()));
  return kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    fmt::print(stderr, "{}", kUsage);
    return kExitUsage;
  }
  orb::crypto::ensure_sodium();
  // Warnings and errors on stderr; VELTRINO_LOG-style filters from the environment.
  const auto console = orb::log::add_sink(orb::log::ConsoleSink::to_stderr(
      orb::log::log_filter_from_value(
          std::getenv(std::string(orb::log::kLogFilterVariable).c_str()),
          orb::log::LevelFilter::Warn),
      std::getenv("NO_COLOR")));
  const std::string_view command = args[0];
  // args is not empty here, so size() - 1 cannot wrap; a bare command gives an empty span.
  const std::span<const std::string_view> rest(args.data() + 1, args.size() - 1);
  if (command == "identity") return print_identity(rest);
  if (command != "send" && command != "receive") {
    fmt::print(stderr, "unknown command {}\n{}", command, kUsage);
    return kExitUsage;
  }
  // An error here means the namespace could not be determined, and it stops the command just as a
  // plain no does.
  auto isolated = in_test_lan_namespace();
  if (!isolated) {
    fmt::print(stderr, "cannot tell the network namespace: {}\n", isolated.error());
    return kExitUsage;
  }
  if (!*isolated) {
    fmt::print(stderr, "veltrino-transfer-tool {} runs only inside a test LAN namespace\n",
               command);
    return kExitUsage;
  }
  return command == "send" ? transfer_tool_send(rest) : transfer_tool_receive(rest);
}
