// The JSON text reader. One recursive-descent parser serves three targets
// (buffered values, value trees, skipping) and the pull API; the syntax
// failure texts live only here. Strings are scanned eight bytes at a time and
// copied run by run, and line and column are counted only when a failure is
// made, so reading a well-formed line costs little more than one pass over it.
#include "orb/proto/json_reader.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>

#include "orb/proto/utf8.h"

namespace orb::proto {
namespace {

constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListSeparator = "expected `,` or `]`";
constexpr const char* kExpectedObjectSeparator = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedQuote = "expected `\"`";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kBufferLimit = "buffered values exceed the size limit";

bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_plain_string_byte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// First byte at or after `p` that ends a plain run inside a string: a quote,
// a backslash, a control character or a non-ASCII byte; `end` if none.
const char* skip_plain(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      const std::uint64_t quote = word ^ (kOnes * '"');
      const std::uint64_t backslash = word ^ (kOnes * '\\');
      // A borrow only starts at a byte that matches, so the lowest flagged
      // byte is always a real one.
      const std::uint64_t flagged = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                     ((word - kOnes * 0x20) & ~word) | word) &
                                    kHighs;
      if (flagged != 0) return p + (std::countr_zero(flagged) >> 3);
      p += 8;
    }
  }
  while (p != end && is_plain_string_byte(static_cast<unsigned char>(*p))) ++p;
  return p;
}

void append_utf8(std::string& out, unsigned code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    const char bytes[2] = {static_cast<char>(0xC0 | (code_point >> 6)),
                           static_cast<char>(0x80 | (code_point & 0x3F))};
    out.append(bytes, 2);
  } else if (code_point < 0x10000) {
    const char bytes[3] = {static_cast<char>(0xE0 | (code_point >> 12)),
                           static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (code_point & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[4] = {static_cast<char>(0xF0 | (code_point >> 18)),
                           static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)),
                           static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (code_point & 0x3F))};
    out.append(bytes, 4);
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

TextPosition position_in(const char* begin, std::size_t end) {
  TextPosition position{1, 0};
  const char* line_start = begin;
  const char* const stop = begin + end;
  while (line_start != stop) {
    const void* newline = std::memchr(line_start, '\n', static_cast<std::size_t>(stop - line_start));
    if (newline == nullptr) break;
    ++position.line;
    line_start = static_cast<const char*>(newline) + 1;
  }
  position.column = static_cast<std::size_t>(stop - line_start);
  return position;
}

}  // namespace

struct JsonReader::Number {
  BufferedValue::Kind kind = BufferedValue::Kind::kUint;
  std::uint64_t uint = 0;
  std::int64_t sint = 0;
  double real = 0;
};

JsonReader::JsonReader(std::string_view text)
    : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

TextPosition JsonReader::position() const { return position_in(begin_, offset()); }

DecodeError JsonReader::error_here(std::string reason) const {
  return DecodeError{std::move(reason), position()};
}

DecodeError JsonReader::error_here(DecodeError error) const {
  if (!error.position.has_value()) error.position = position();
  return error;
}

[[gnu::cold]] [[gnu::noinline]] bool JsonReader::fail(const char* reason, std::size_t end) {
  error_ = DecodeError{reason, position_in(begin_, end)};
  return false;
}

inline void JsonReader::skip_whitespace() {
  // Compact lines hold almost no whitespace: test the common case first.
  if (cur_ != end_ && !is_whitespace(*cur_)) return;
  while (cur_ != end_ && is_whitespace(*cur_)) ++cur_;
}

// ---- scalars ----------------------------------------------------------------

// `cur_` stands on the first letter, which the caller has matched.
bool JsonReader::parse_literal(std::string_view word) {
  const char* p = cur_ + 1;
  for (std::size_t i = 1; i < word.size(); ++i, ++p) {
    if (p == end_) return fail(kEofValue, size());
    if (*p != word[i]) return fail(kExpectedIdent, after(p));
  }
  cur_ = p;
  return true;
}

// A number with a fraction or an exponent, or an integer beyond 64 bits, is a
// double; "-0" is the double -0.0. Only a value too large for a double fails;
// one too small becomes zero.
bool JsonReader::parse_number(Number& number) {
  const char* p = cur_;
  const char* const start = p;
  const bool negative = *p == '-';
  if (negative) {
    ++p;
    if (p == end_) return fail(kEofValue, size());
  }
  const char* const digits = p;
  std::uint64_t magnitude = 0;
  bool too_long = false;
  if (*p == '0') {
    ++p;
    if (p != end_ && is_digit(*p)) return fail(kInvalidNumber, after(p));
  } else if (is_digit(*p)) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (; p != end_ && is_digit(*p); ++p) {
      const auto digit = static_cast<std::uint64_t>(*p - '0');
      if (magnitude > (kMax - digit) / 10) too_long = true;
      if (!too_long) magnitude = magnitude * 10 + digit;
    }
  } else {
    return fail(kInvalidNumber, after(p));
  }
  const char* const int_end = p;
  bool real = false;
  if (p != end_ && *p == '.') {
    ++p;
    if (p == end_) return fail(kEofValue, size());
    if (!is_digit(*p)) return fail(kInvalidNumber, after(p));
    while (p != end_ && is_digit(*p)) ++p;
    real = true;
  }
  const char* exponent = nullptr;
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    exponent = p;
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_) return fail(kEofValue, size());
    if (!is_digit(*p)) return fail(kInvalidNumber, after(p));
    while (p != end_ && is_digit(*p)) ++p;
    real = true;
  }
  cur_ = p;

  if (!real && !too_long) {
    constexpr std::uint64_t kLowest = std::uint64_t{1} << 63;
    if (!negative) {
      number.kind = BufferedValue::Kind::kUint;
      number.uint = magnitude;
      return true;
    }
    if (magnitude != 0 && magnitude <= kLowest) {
      number.kind = BufferedValue::Kind::kInt;
      number.sint = magnitude == kLowest ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
      return true;
    }
  }
  number.kind = BufferedValue::Kind::kDouble;
  const auto converted = std::from_chars(start, p, number.real);
  if (converted.ec == std::errc::result_out_of_range) {
    if (number_overflows(digits, int_end, exponent)) return fail(kNumberOutOfRange, index_of(p));
    number.real = negative ? -0.0 : 0.0;
  } else if (converted.ec != std::errc() || converted.ptr != p) {
    return fail(kInvalidNumber, index_of(p));  // not reached: the syntax was checked above
  }
  return true;
}

// For a number that does not fit a double: true when it is too large, false
// when it is too small. The two limits are some 630 decades apart, so the
// sign of the decimal exponent of the first significant digit tells them
// apart.
bool JsonReader::number_overflows(const char* digits, const char* int_end,
                                  const char* exponent) const {
  constexpr std::int64_t kSaturated = std::int64_t{1} << 50;
  std::int64_t decade = 0;
  bool found = false;
  for (const char* p = digits; p != int_end; ++p) {
    if (*p != '0') {
      decade = static_cast<std::int64_t>(int_end - p) - 1;
      found = true;
      break;
    }
  }
  if (!found && int_end != end_ && *int_end == '.') {
    for (const char* p = int_end + 1; p != end_ && is_digit(*p); ++p) {
      if (*p != '0') {
        decade = -static_cast<std::int64_t>(p - int_end);
        break;
      }
    }
  }
  std::int64_t power = 0;
  if (exponent != nullptr) {
    const char* p = exponent;
    const bool minus = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    for (; p != end_ && is_digit(*p); ++p) {
      if (power < kSaturated) power = power * 10 + (*p - '0');
    }
    if (minus) power = -power;
  }
  return decade + power > 0;
}

// ---- strings ----------------------------------------------------------------

bool JsonReader::read_hex4(const char*& p, unsigned& value) {
  if (end_ - p < 4) return fail(kEofString, size());
  value = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit(p[i]);
    if (digit < 0) valid = false;
    value = value * 16 + static_cast<unsigned>(digit < 0 ? 0 : digit);
  }
  p += 4;
  if (!valid) return fail(kInvalidEscape, index_of(p));
  return true;
}

// `p` stands on the backslash; on success it is moved past the escape.
template <bool kBuild>
bool JsonReader::parse_escape(const char*& p, std::string& out) {
  ++p;
  if (p == end_) return fail(kEofString, size());
  const char c = *p++;
  char resolved;
  switch (c) {
    case '"': resolved = '"'; break;
    case '\\': resolved = '\\'; break;
    case '/': resolved = '/'; break;
    case 'b': resolved = '\b'; break;
    case 'f': resolved = '\f'; break;
    case 'n': resolved = '\n'; break;
    case 'r': resolved = '\r'; break;
    case 't': resolved = '\t'; break;
    case 'u': {
      unsigned code_point;
      if (!read_hex4(p, code_point)) return false;
      if (code_point >= 0xDC00 && code_point <= 0xDFFF) return fail(kLoneSurrogate, index_of(p));
      if (code_point >= 0xD800 && code_point <= 0xDBFF) {
        // A leading surrogate must be followed by the escape of a trailing one.
        if (p == end_) return fail(kEofString, size());
        if (*p != '\\') return fail(kEndOfHexEscape, after(p));
        ++p;
        if (p == end_) return fail(kEofString, size());
        if (*p != 'u') return fail(kEndOfHexEscape, after(p));
        ++p;
        unsigned trailing;
        if (!read_hex4(p, trailing)) return false;
        if (trailing < 0xDC00 || trailing > 0xDFFF) return fail(kLoneSurrogate, index_of(p));
        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (trailing - 0xDC00);
      }
      if constexpr (kBuild) append_utf8(out, code_point);
      return true;
    }
    default:
      return fail(kInvalidEscape, index_of(p));
  }
  if constexpr (kBuild) out.push_back(resolved);
  return true;
}

// `cur_` stands on the opening quote. On success `text` holds the string:
// a view of the input when it had no escape, else of `scratch`, which then
// holds the resolved text (`in_scratch` tells which). Bytes that are not
// UTF-8 fail only once the string has ended, so a failure met earlier inside
// the string wins.
template <bool kBuild>
bool JsonReader::scan_string(std::string& scratch, std::string_view& text, bool& in_scratch) {
  const char* p = cur_ + 1;
  const char* run = p;
  bool escaped = false;
  bool invalid_utf8 = false;
  while (true) {
    p = skip_plain(p, end_);
    if (p == end_) return fail(kEofString, size());
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      if constexpr (kBuild) {
        if (escaped) {
          scratch.append(run, p);
          text = scratch;
        } else {
          text = std::string_view(run, static_cast<std::size_t>(p - run));
        }
        in_scratch = escaped;
      }
      cur_ = p + 1;
      if (invalid_utf8) return fail(kInvalidCodePoint, index_of(cur_));
      return true;
    }
    if (c == '\\') {
      if constexpr (kBuild) {
        if (!escaped) scratch.clear();
        scratch.append(run, p);
      }
      escaped = true;
      if (!parse_escape<kBuild>(p, scratch)) return false;
      run = p;
      continue;
    }
    if (c < 0x20) return fail(kControlCharacter, after(p));
    // Non-ASCII: step over one sequence, or over one maximal invalid part
    // (which never swallows a quote, backslash or ASCII byte).
    if (c >= 0xC2 && c <= 0xDF && end_ - p >= 2 && (static_cast<unsigned char>(p[1]) & 0xC0) == 0x80) {
      p += 2;
      continue;
    }
    const int length = utf8_sequence_length(std::string_view(p, static_cast<std::size_t>(end_ - p)));
    if (length > 0) {
      p += length;
    } else {
      invalid_utf8 = true;
      p += -length;
    }
  }
}

bool JsonReader::read_string_into(std::string& out) {
  std::string_view text;
  bool in_scratch = false;
  if (!scan_string<true>(out, text, in_scratch)) return false;
  if (!in_scratch) out.assign(text.data(), text.size());
  return true;
}

// ---- containers -------------------------------------------------------------

// `cur_` stands on '[' or '{'.
bool JsonReader::open_container() {
  if (depth_ >= kMaxDepth) return fail(kRecursionLimit, after(cur_));
  ++depth_;
  ++cur_;
  return true;
}

// Counts `bytes` more held by buffered values against the cap.
bool JsonReader::charge(std::size_t bytes) {
  if (bytes > buffer_budget_) return fail(kBufferLimit, index_of(cur_));
  buffer_budget_ -= bytes;
  return true;
}

int JsonReader::fail_step(const char* reason, std::size_t end) {
  fail(reason, end);
  return -1;
}

// Between the elements of an array: 1 when an element follows, 0 when ']'
// closed the array, -1 on failure.
int JsonReader::array_step(bool first) {
  skip_whitespace();
  if (cur_ == end_) return fail_step(kEofList, size());
  if (*cur_ == ']') {
    ++cur_;
    --depth_;
    return 0;
  }
  if (!first) {
    if (*cur_ != ',') return fail_step(kExpectedListSeparator, after(cur_));
    ++cur_;
    skip_whitespace();
    if (cur_ == end_) return fail_step(kEofValue, size());
    if (*cur_ == ']') return fail_step(kTrailingComma, after(cur_));
  }
  return 1;
}

// Between the members of an object: 1 when a member follows (`cur_` on the
// quote of its name), 0 when '}' closed the object, -1 on failure.
int JsonReader::object_step(bool first) {
  skip_whitespace();
  if (cur_ == end_) return fail_step(kEofObject, size());
  char c = *cur_;
  if (c == '}') {
    ++cur_;
    --depth_;
    return 0;
  }
  if (!first) {
    if (c != ',') return fail_step(kExpectedObjectSeparator, after(cur_));
    ++cur_;
    skip_whitespace();
    if (cur_ == end_) return fail_step(kEofValue, size());
    c = *cur_;
    if (c == '}') return fail_step(kTrailingComma, after(cur_));
  }
  if (c != '"') return fail_step(kKeyMustBeString, after(cur_));
  return 1;
}

bool JsonReader::expect_colon() {
  skip_whitespace();
  if (cur_ == end_) return fail(kEofObject, size());
  if (*cur_ != ':') return fail(kExpectedColon, after(cur_));
  ++cur_;
  return true;
}

// Moves the elements from `base` to the top of `stack` into a vector of
// exactly their number.
template <class T>
std::vector<T> take_top(std::vector<T>& stack, std::size_t base) {
  std::vector<T> taken(std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(base)),
                       std::make_move_iterator(stack.end()));
  stack.resize(base);
  return taken;
}

template <class V>
bool JsonReader::parse_array(V& out) {
  if (!open_container()) return false;
  if constexpr (std::is_same_v<V, Skip>) {
    for (bool first = true;; first = false) {
      const int step = array_step(first);
      if (step <= 0) return step == 0;
      if (!parse_value(out)) return false;
    }
  } else if constexpr (std::is_same_v<V, BufferedValue>) {
    if (item_stack_.capacity() == 0) item_stack_.reserve(32);
    const std::size_t base = item_stack_.size();
    for (bool first = true;; first = false) {
      const int step = array_step(first);
      if (step < 0) return false;
      if (step == 0) break;
      // The element's room on the stack; its room in the array is charged with it.
      if (!charge(sizeof(BufferedValue))) return false;
      BufferedValue item;
      if (!parse_value(item)) return false;
      item_stack_.push_back(std::move(item));
    }
    out = BufferedValue(take_top(item_stack_, base));
    return true;
  } else {
    typename V::Array items;
    for (bool first = true;; first = false) {
      const int step = array_step(first);
      if (step < 0) return false;
      if (step == 0) break;
      items.emplace_back();
      if (!parse_value(items.back())) return false;
    }
    out = V(std::move(items));
    return true;
  }
}

template <class V>
bool JsonReader::parse_object(V& out) {
  if (!open_container()) return false;
  if constexpr (std::is_same_v<V, Skip>) {
    for (bool first = true;; first = false) {
      const int step = object_step(first);
      if (step <= 0) return step == 0;
      std::string_view unused;
      bool in_scratch;
      if (!scan_string<false>(key_scratch_, unused, in_scratch)) return false;
      if (!expect_colon() || !parse_value(out)) return false;
    }
  } else if constexpr (std::is_same_v<V, BufferedValue>) {
    // Every member is kept, in document order, duplicates included.
    if (member_stack_.capacity() == 0) member_stack_.reserve(32);
    const std::size_t base = member_stack_.size();
    for (bool first = true;; first = false) {
      const int step = object_step(first);
      if (step < 0) return false;
      if (step == 0) break;
      BufferedValue::Member member;
      if (!read_string_into(member.first) || !expect_colon()) return false;
      // The member on the stack and in the object, and its name.
      if (!charge(2 * sizeof(BufferedValue::Member) - sizeof(BufferedValue) + member.first.size()))
        return false;
      if (!parse_value(member.second)) return false;
      member_stack_.push_back(std::move(member));
    }
    out = BufferedValue(take_top(member_stack_, base));
    return true;
  } else {
    // Value trees are maps: of a name given twice the later value wins.
    typename V::Object members;
    for (bool first = true;; first = false) {
      const int step = object_step(first);
      if (step < 0) return false;
      if (step == 0) break;
      std::string_view name;
      bool in_scratch;
      if (!scan_string<true>(key_scratch_, name, in_scratch) || !expect_colon()) return false;
      auto [slot, inserted] = members.try_emplace(std::string(name));
      if (!inserted) slot->second = JsonValue();
      if (!parse_value(slot->second)) return false;
    }
    out = V(std::move(members));
    return true;
  }
}

template <class V>
bool JsonReader::parse_value(V& out) {
  constexpr bool kSkip = std::is_same_v<V, Skip>;
  if constexpr (std::is_same_v<V, BufferedValue>) {
    if (!charge(sizeof(BufferedValue))) return false;
  }
  skip_whitespace();
  if (cur_ == end_) return fail(kEofValue, size());
  switch (*cur_) {
    case 'n':
      if (!parse_literal("null")) return false;
      if constexpr (!kSkip) out = V(nullptr);
      return true;
    case 't':
      if (!parse_literal("true")) return false;
      if constexpr (!kSkip) out = V(true);
      return true;
    case 'f':
      if (!parse_literal("false")) return false;
      if constexpr (!kSkip) out = V(false);
      return true;
    case '"':
      if constexpr (kSkip) {
        std::string_view unused;
        bool in_scratch;
        return scan_string<false>(key_scratch_, unused, in_scratch);
      } else {
        std::string text;
        if (!read_string_into(text)) return false;
        if constexpr (std::is_same_v<V, BufferedValue>) {
          if (!charge(text.size())) return false;
        }
        out = V(std::move(text));
        return true;
      }
    case '[':
      return parse_array(out);
    case '{':
      return parse_object(out);
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      Number number;
      if (!parse_number(number)) return false;
      if constexpr (!kSkip) {
        switch (number.kind) {
          case BufferedValue::Kind::kUint: out = V(number.uint); break;
          case BufferedValue::Kind::kInt: out = V(number.sint); break;
          default: out = V(number.real); break;
        }
      }
      return true;
    }
    default:
      return fail(kExpectedValue, after(cur_));
  }
}

// ---- pull API ---------------------------------------------------------------

Decoded<char> JsonReader::peek_value_start() {
  if (error_) return failure();
  skip_whitespace();
  if (cur_ == end_) {
    fail(kEofValue, size());
    return failure();
  }
  return *cur_;
}

DecodeError JsonReader::invalid_type_here(std::string_view expectation) {
  if (error_) return *error_;
  skip_whitespace();
  if (cur_ == end_) {
    fail(kEofValue, size());
    return *error_;
  }
  std::string found;
  const char c = *cur_;
  if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else {
    BufferedValue scalar;
    if (!parse_value(scalar)) return *error_;
    found = describe_found(scalar);
  }
  fresh_ = false;
  return error_here(invalid_type(found, expectation));
}

Decoded<void> JsonReader::begin_object(std::string_view expectation) {
  auto start = peek_value_start();
  if (!start) return tl::unexpected(std::move(start).error());
  if (*start != '{') return tl::unexpected(invalid_type_here(expectation));
  if (!open_container()) return failure();
  fresh_ = true;
  return {};
}

Decoded<std::optional<std::string_view>> JsonReader::next_key_view() {
  if (error_) return failure();
  const int step = object_step(fresh_);
  fresh_ = false;
  if (step < 0) return failure();
  if (step == 0) return std::optional<std::string_view>();
  std::string_view name;
  bool in_scratch;
  if (!scan_string<true>(key_scratch_, name, in_scratch) || !expect_colon()) return failure();
  return std::optional<std::string_view>(name);
}

Decoded<std::optional<std::string>> JsonReader::next_key() {
  auto name = next_key_view();
  if (!name) return tl::unexpected(std::move(name).error());
  if (!name->has_value()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**name));
}

Decoded<void> JsonReader::begin_array(std::string_view expectation) {
  auto start = peek_value_start();
  if (!start) return tl::unexpected(std::move(start).error());
  if (*start != '[') return tl::unexpected(invalid_type_here(expectation));
  if (!open_container()) return failure();
  fresh_ = true;
  return {};
}

Decoded<bool> JsonReader::next_element() {
  if (error_) return failure();
  const int step = array_step(fresh_);
  fresh_ = false;
  if (step < 0) return failure();
  return step == 1;
}

Decoded<void> JsonReader::end_array() {
  if (error_) return failure();
  fresh_ = false;
  skip_whitespace();
  if (cur_ == end_) {
    fail(kEofList, size());
    return failure();
  }
  if (*cur_ == ']') {
    ++cur_;
    --depth_;
    return {};
  }
  if (*cur_ == ',') {
    ++cur_;
    skip_whitespace();
    if (cur_ != end_ && *cur_ == ']') {
      fail(kTrailingComma, after(cur_));
      return failure();
    }
    fail(kTrailingCharacters, cur_ == end_ ? size() : after(cur_));
    return failure();
  }
  fail(kTrailingCharacters, after(cur_));
  return failure();
}

Decoded<std::string> JsonReader::read_string(std::string_view expectation) {
  auto start = peek_value_start();
  if (!start) return tl::unexpected(std::move(start).error());
  if (*start != '"') {
    if (!expectation.empty()) return tl::unexpected(invalid_type_here(expectation));
    fail(kExpectedQuote, after(cur_));
    return failure();
  }
  fresh_ = false;
  std::string text;
  if (!read_string_into(text)) return failure();
  return text;
}

Decoded<BufferedValue> JsonReader::read_buffered() {
  if (error_) return failure();
  fresh_ = false;
  BufferedValue value;
  if (!parse_value(value)) return failure();
  return value;
}

Decoded<JsonValue> JsonReader::read_json_value() {
  if (error_) return failure();
  fresh_ = false;
  JsonValue value;
  if (!parse_value(value)) return failure();
  return value;
}

Decoded<void> JsonReader::skip_value() {
  if (error_) return failure();
  fresh_ = false;
  Skip skip;
  if (!parse_value(skip)) return failure();
  return {};
}

Decoded<void> JsonReader::finish() {
  if (error_) return failure();
  skip_whitespace();
  if (cur_ != end_) {
    fail(kTrailingCharacters, after(cur_));
    return failure();
  }
  return {};
}

Decoded<BufferedValue> parse_buffered(std::string_view text) {
  JsonReader reader(text);
  auto value = reader.read_buffered();
  if (!value) return value;
  if (auto end = reader.finish(); !end) return tl::unexpected(std::move(end).error());
  return value;
}

Decoded<JsonValue> parse_json_value(std::string_view text) {
  JsonReader reader(text);
  auto value = reader.read_json_value();
  if (!value) return value;
  if (auto end = reader.finish(); !end) return tl::unexpected(std::move(end).error());
  return value;
}

}  // namespace orb::proto
