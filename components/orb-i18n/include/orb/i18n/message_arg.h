// A named argument of a catalogue message. A `Text` value is inserted as it
// is (braces and "#" in it mean nothing); a `Number` is written in decimal
// and can also drive a plural placeholder.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace orb::i18n {

struct Text {
  std::string value;

  friend bool operator==(const Text&, const Text&) = default;
};

struct Number {
  std::int64_t value = 0;

  friend bool operator==(const Number&, const Number&) = default;
};

using ArgValue = std::variant<Text, Number>;

struct MessageArg {
  std::string name;
  ArgValue value;

  static MessageArg text(std::string name, std::string value) {
    return MessageArg{std::move(name), Text{std::move(value)}};
  }
  static MessageArg number(std::string name, std::int64_t value) {
    return MessageArg{std::move(name), Number{value}};
  }

  friend bool operator==(const MessageArg&, const MessageArg&) = default;
};

}  // namespace orb::i18n
