// Arbitrary messages and argument texts through the formatter. Whatever the
// bytes, formatting must not crash or read outside them, a message with no
// "{" (and no count) must come back unchanged, and an argument whose name
// the message does not hold must change nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "message_format.h"

namespace {

using orb::i18n::MessageArg;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The part after the first NUL, if any, is the text of the arguments.
  const std::size_t split = input.find('\0');
  const std::string_view message = input.substr(0, split);
  const std::string_view argument_text =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  const std::vector<MessageArg> arguments = {
      MessageArg::text("name", std::string(argument_text)),
      MessageArg::text("count", std::string(argument_text)),
      MessageArg::number("n", static_cast<std::int64_t>(size) - 100),
      MessageArg::text("", "empty"),
  };
  const std::string formatted = orb::i18n::translate_message(message, arguments);
  (void)orb::i18n::translate_message(message, arguments, static_cast<std::int64_t>(size));
  (void)orb::i18n::parse_plural_branches(message);

  if (message.find('{') == std::string_view::npos) check(formatted == message);

  if (message.find("unused") == std::string_view::npos) {
    const std::vector<MessageArg> unnamed = {MessageArg::text("unused", "x")};
    check(orb::i18n::translate_message(message, {}) ==
          orb::i18n::translate_message(message, unnamed));
  }
  return 0;
}
