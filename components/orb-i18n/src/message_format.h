// The message formatter. A message is plain UTF-8 text in which only "{" and
// "}" (a placeholder and its nesting), "," (inside a placeholder) and "#"
// (inside a plural branch) mean anything; there is no escape character, so an
// apostrophe, a backslash or a lone "}" is ordinary text.
//
//   {name}                                  the argument's value
//   {count, plural, =0 {none} one {# item} other {# items}}
//
// Formatting never fails: a placeholder without its argument is written back
// as "{name}" (the name trimmed), a placeholder with a comma but no "plural"
// as its trimmed content in braces, and a plural without a fitting branch as
// the count in decimal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orb/i18n/message_arg.h"

namespace orb::i18n {

struct ExactSelector {
  std::int64_t number = 0;

  friend bool operator==(const ExactSelector&, const ExactSelector&) = default;
};

struct CategorySelector {
  std::string name;

  friend bool operator==(const CategorySelector&, const CategorySelector&) = default;
};

struct PluralBranch {
  std::variant<ExactSelector, CategorySelector> selector;
  std::string body;

  friend bool operator==(const PluralBranch&, const PluralBranch&) = default;
};

// `count` is present only inside a plural body, where "#" stands for it;
// elsewhere "#" is ordinary text.
std::string translate_message(std::string_view message, std::span<const MessageArg> arguments,
                              std::optional<std::int64_t> count = std::nullopt);

// The branches of a plural placeholder ("one {…} other {…}") in written
// order. Parsing is lenient: it stops at the first selector without a body
// and ignores the rest, and an "=N" selector whose N is not a number in
// range selects 0.
std::vector<PluralBranch> parse_plural_branches(std::string_view text);

}  // namespace orb::i18n
