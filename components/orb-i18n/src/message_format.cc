/*
 * Formats messages by copying plain text and expanding each brace group in place, appending to one
 * output string. format_into finds the groups, format_placeholder decides between a plain argument
 * and a plural, and format_plural picks a branch and sends its body back through format_into, so
 * placeholders nest to the depth of the braces. for_each_branch is the one reader of the branch
 * grammar; formatting and parse_plural_branches both use it and so agree on what a branch is.
 */
#include "message_format.h"

#include <charconv>
#include <limits>

#include "unicode_space.h"

namespace orb::i18n {
namespace {

// One branch as the parser sees it, viewing into the branch text, so that
// choosing a branch while formatting allocates nothing.
struct BranchView {
  // Tells which of number and name is set; the other keeps its default.
  bool exact = false;
  std::int64_t number = 0;
  std::string_view name;
  std::string_view body;
};

void append_decimal(std::string& out, std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

// An optional "+" or "-" and then decimal digits only; anything else, and a
// number outside the signed 64-bit range, is 0.
std::int64_t parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63
               : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so magnitude never passes limit. For 9223372036854775808 without a
    // sign, the last digit gives (limit - 8) / 10 = 922337203685477579, which is below the
    // 922337203685477580 read so far, so the result is 0; with a "-" the limit is one higher and
    // the number is accepted.
    if (magnitude > (limit - digit) / 10) return 0;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // -2^63 has no positive twin; negate in unsigned arithmetic.
  return static_cast<std::int64_t>(~magnitude + 1);
}

// Index of the "}" that closes the "{" at `open`, or npos when the text ends
// first.
std::size_t matching_brace(std::string_view text, std::size_t open) {
  std::size_t depth = 0;
  for (std::size_t at = open; at < text.size(); ++at) {
    if (text[at] == '{') {
      ++depth;
    } else if (text[at] == '}') {
      // The scan starts on a "{", so depth is at least 1 when a "}" is met and cannot wrap below
      // zero.
      if (--depth == 0) return at;
    }
  }
  return std::string_view::npos;
}

// The branch grammar knows only ASCII white space (and not vertical tab).
bool is_branch_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

template <class Visit>
void for_each_branch(std::string_view text, Visit&& visit) {
  std::size_t at = 0;
  const auto skip_space = [&] {
    while (at < text.size() && is_branch_space(text[at]))
      ++at;
  };
  while (true) {
    skip_space();
    if (at == text.size()) return;
    const std::size_t selector_start = at;
    // A "{" ends the selector as well as white space does, so "one{a}" reads like "one {a}".
    while (at < text.size() && !is_branch_space(text[at]) && text[at] != '{')
      ++at;
    const std::string_view selector = text.substr(selector_start, at - selector_start);
    skip_space();
    if (at == text.size() || text[at] != '{') return;
    const std::size_t close = matching_brace(text, at);
    BranchView branch;
    branch.body =
        close == std::string_view::npos ? text.substr(at + 1) : text.substr(at + 1, close - at - 1);
    // A body that is never closed takes the rest of the text, and the next pass then ends the
    // loop.
    at = close == std::string_view::npos ? text.size() : close + 1;
    if (!selector.empty() && selector.front() == '=') {
      branch.exact = true;
      branch.number = parse_signed_decimal(selector.substr(1));
    } else {
      branch.name = selector;
    }
    // The visitor ends the walk early by returning false.
    if (!visit(branch)) return;
  }
}

const MessageArg* find_argument(std::span<const MessageArg> arguments, std::string_view name) {
  for (const MessageArg& argument : arguments) {
    // With two arguments of one name, the first in the span wins.
    if (argument.name == name) return &argument;
  }
  return nullptr;
}

std::int64_t count_of(const MessageArg* argument) {
  // A plural whose argument is absent counts as 0, so it still picks an "=0" or "other" branch.
  if (argument == nullptr) return 0;
  if (const auto* number = std::get_if<Number>(&argument->value)) return number->value;
  return parse_signed_decimal(std::get<Text>(argument->value).value);
}

// Declared ahead because format_into and the plural code below call each other.
void format_into(std::string& out, std::string_view message, std::span<const MessageArg> arguments,
                 std::optional<std::int64_t> count);

void format_plural(std::string& out, std::string_view name, std::string_view branch_text,
                   std::span<const MessageArg> arguments) {
  const std::int64_t value = count_of(find_argument(arguments, name));
  // Only exactly 1 is "one"; 0 and -1 are "other" in both languages.
  const std::string_view category = value == 1 ? "one" : "other";
  std::optional<std::string_view> exact_body;
  std::optional<std::string_view> category_body;
  std::optional<std::string_view> other_body;
  for_each_branch(branch_text, [&](const BranchView& branch) {
    if (branch.exact) {
      if (branch.number == value) exact_body = branch.body;
    } else {
      if (!category_body && branch.name == category) category_body = branch.body;
      if (!other_body && branch.name == "other") other_body = branch.body;
    }
    // An exact match beats a category wherever it stands, so the walk goes on past a fitting
    // category and stops only at an exact one. For 0, "other {many} =0 {none}" gives "none".
    return !exact_body;
  });
  const auto chosen = exact_body ? exact_body : category_body ? category_body : other_body;
  if (!chosen) {
    append_decimal(out, value);
    return;
  }
  // The body gets this plural's own value, so in nested plurals "#" stands for the innermost
  // count.
  format_into(out, *chosen, arguments, value);
}

void format_placeholder(std::string& out, std::string_view content,
                        std::span<const MessageArg> arguments) {
  const std::size_t comma = content.find(',');
  if (comma != std::string_view::npos) {
    std::string_view rest = trim_unicode_space_start(content.substr(comma + 1));
    constexpr std::string_view kPlural = "plural";
    if (rest.starts_with(kPlural)) {
      rest = trim_unicode_space_start(rest.substr(kPlural.size()));
      // The comma after "plural" may be left out: "n, plural one {a}" reads like "n, plural, one
      // {a}".
      if (rest.starts_with(',')) rest = trim_unicode_space_start(rest.substr(1));
      format_plural(out, trim_unicode_space(content.substr(0, comma)), rest, arguments);
      return;
    }
  }
  const std::string_view name = trim_unicode_space(content);
  const MessageArg* argument = find_argument(arguments, name);
  if (argument == nullptr) {
    out += '{';
    out += name;
    out += '}';
  } else if (const auto* text = std::get_if<Text>(&argument->value)) {
    // Appended without another scan, which is what keeps braces and "#" in a value plain text.
    out += text->value;
  } else {
    append_decimal(out, std::get<Number>(argument->value).value);
  }
}

void format_into(std::string& out, std::string_view message, std::span<const MessageArg> arguments,
                 std::optional<std::int64_t> count) {
  // Outside a plural body "#" is not searched for, so the dereference of count below happens only
  // when it is present.
  const std::string_view specials = count ? std::string_view("{#") : std::string_view("{");
  std::size_t at = 0;
  while (at < message.size()) {
    const std::size_t special = message.find_first_of(specials, at);
    if (special == std::string_view::npos) {
      out.append(message.substr(at));
      return;
    }
    out.append(message.substr(at, special - at));
    if (message[special] == '#') {
      append_decimal(out, *count);
      at = special + 1;
      continue;
    }
    const std::size_t close = matching_brace(message, special);
    if (close == std::string_view::npos) {
      // An unclosed "{" takes everything after it as its content: "Hi {name" formats like "Hi
      // {name}".
      format_placeholder(out, message.substr(special + 1), arguments);
      return;
    }
    format_placeholder(out, message.substr(special + 1, close - special - 1), arguments);
    at = close + 1;
  }
}

}  // namespace

std::string translate_message(std::string_view message, std::span<const MessageArg> arguments,
                              std::optional<std::int64_t> count) {
  std::string out;
  out.reserve(message.size());
  format_into(out, message, arguments, count);
  return out;
}

std::vector<PluralBranch> parse_plural_branches(std::string_view text) {
  std::vector<PluralBranch> branches;
  for_each_branch(text, [&](const BranchView& branch) {
    PluralBranch parsed;
    if (branch.exact) {
      parsed.selector = ExactSelector{branch.number};
    } else {
      parsed.selector = CategorySelector{std::string(branch.name)};
    }
    parsed.body = std::string(branch.body);
    branches.push_back(std::move(parsed));
    return true;
  });
  return branches;
}

}  // namespace orb::i18n
