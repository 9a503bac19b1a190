// The JSON text reader under every decoder of the protocol: a pull reader over
// one line's bytes. Decoders walk objects and arrays with it and read members
// either as typed tokens or whole, as buffered values or value trees. Its
// syntax failures use the fixed texts that users see after "invalid request: "
// and always carry the line and column where the reader stood, so a caller
// passes them on unchanged. It never throws and never reads outside the text.
//
// Positions: a failure caused by a byte is placed just after that byte (the
// column counts the offending byte), one found at the end of the text at the
// end of the text, and error_here() at the bytes read so far. Line and column
// are worked out only when a failure is made.
//
// A text that ends inside a token (a literal such as "tru", or a number such
// as "-", "1." or "1e") fails with "EOF while parsing a value"; a byte that
// cannot continue the token fails with "expected ident" or "invalid number".
//
// Once a syntax failure has been returned the reader is spent: every further
// call returns the same failure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orb/proto/buffered_value.h"
#include "orb/proto/decode_error.h"
#include "orb/proto/json_value.h"

namespace orb::proto {

class JsonReader {
 public:
  // Arrays and objects may stand this many levels deep, the outermost being
  // level 1; opening one more fails with "recursion limit exceeded".
  static constexpr std::size_t kMaxDepth = 127;

  explicit JsonReader(std::string_view text);

  // Bytes read so far, and the position they reach.
  std::size_t offset() const { return static_cast<std::size_t>(cur_ - begin_); }
  TextPosition position() const;

  // A failure placed where the reader stands, for the failures a decoder
  // finds itself while reading text. The second form keeps a position the
  // failure already has.
  DecodeError error_here(std::string reason) const;
  DecodeError error_here(DecodeError error) const;

  // Skips whitespace and returns the first byte of the next value without
  // consuming it; the end of the text fails with "EOF while parsing a value".
  Decoded<char> peek_value_start();

  // The invalid-type failure for the next value, {found} describing it
  // (integer `5`, string "x", sequence, ...), placed after a scalar and before
  // an array or object, which are not consumed. A value that is malformed
  // gives its syntax failure instead, so the result is always the failure
  // to return.
  DecodeError invalid_type_here(std::string_view expectation);

  // Objects: begin_object() consumes the '{' (a value of another kind fails
  // with invalid_type_here(expectation)); then next_key() until it returns
  // nullopt, reading each member's value in between. next_key() handles the
  // commas and the closing '}' and consumes the ':' after the name.
  Decoded<void> begin_object(std::string_view expectation = "a map");
  Decoded<std::optional<std::string>> next_key();
  // As next_key(), without a copy: the view points into the text, or for a
  // name with escapes into a buffer that the next call on this reader reuses.
  Decoded<std::optional<std::string_view>> next_key_view();

  // Arrays: begin_array() consumes the '['; next_element() returns true when
  // an element follows (to be read next) and false once ']' closed the array.
  Decoded<void> begin_array(std::string_view expectation = "a sequence");
  Decoded<bool> next_element();
  // Closes an array whose remaining elements the caller does not take: a ']'
  // must follow (after whitespace), anything else fails with "trailing
  // characters" ("trailing comma" for a ',' right before the ']').
  Decoded<void> end_array();

  // A JSON string value, escapes resolved. With an empty expectation a value
  // of another kind fails with "expected `\"`"; with an expectation it fails
  // with invalid_type_here(expectation), the failure a typed member wants.
  Decoded<std::string> read_string(std::string_view expectation = {});

  // Caps what the buffered values read from now on may take, all of them together
  // (their nodes, texts and member names, and the room used while a container is
  // read): reading past `bytes` fails with "buffered values exceed the size limit",
  // placed where the reader stood. Without a call there is no cap.
  void limit_buffered_bytes(std::size_t bytes) { buffer_budget_ = bytes; }

  // The whole next value.
  Decoded<BufferedValue> read_buffered();
  Decoded<JsonValue> read_json_value();
  // Steps over the next value, still checking all of its syntax.
  Decoded<void> skip_value();

  // After the one value of a text only whitespace may follow, else
  // "trailing characters".
  Decoded<void> finish();

 private:
  struct Number;
  struct Skip {};

  bool fail(const char* reason, std::size_t end);
  tl::unexpected<DecodeError> failure() const { return tl::unexpected<DecodeError>(*error_); }
  std::size_t index_of(const char* p) const { return static_cast<std::size_t>(p - begin_); }
  std::size_t after(const char* p) const { return index_of(p) + 1; }
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
  void skip_whitespace();

  template <class V>
  bool parse_value(V& out);
  template <class V>
  bool parse_array(V& out);
  template <class V>
  bool parse_object(V& out);
  bool parse_literal(std::string_view word);
  bool parse_number(Number& number);
  bool number_overflows(const char* digits, const char* int_end, const char* exponent) const;
  template <bool kBuild>
  bool scan_string(std::string& scratch, std::string_view& text, bool& in_scratch);
  bool read_string_into(std::string& out);
  template <bool kBuild>
  bool parse_escape(const char*& p, std::string& out);
  bool read_hex4(const char*& p, unsigned& value);
  bool open_container();
  bool charge(std::size_t bytes);
  int fail_step(const char* reason, std::size_t end);
  int array_step(bool first);
  int object_step(bool first);
  bool expect_colon();

  const char* begin_;
  const char* cur_;
  const char* end_;
  std::size_t depth_ = 0;
  bool fresh_ = false;  // a container was just opened: no ',' before its first entry
  std::optional<DecodeError> error_;
  std::size_t buffer_budget_ = static_cast<std::size_t>(-1);
  std::string key_scratch_;
  // Elements of the buffered arrays and objects being read, innermost last;
  // each container takes its own off the top when it closes, so it is
  // allocated once at its final size.
  std::vector<BufferedValue> item_stack_;
  std::vector<BufferedValue::Member> member_stack_;
};

// One whole text holding exactly one value (whitespace around it allowed).
Decoded<BufferedValue> parse_buffered(std::string_view text);
Decoded<JsonValue> parse_json_value(std::string_view text);

}  // namespace orb::proto
