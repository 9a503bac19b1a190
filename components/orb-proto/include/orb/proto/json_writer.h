// The compact JSON writer under every encoder of the protocol. It appends to a
// caller's buffer, member by member, and places the commas itself; it never
// fails and never throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orb/proto/json_value.h"
#include "orb/proto/uuid.h"

namespace orb::proto {

// Appends `text` as a JSON string (quotes included), escaping `"`, `\` and every
// control character below U+0020; invalid UTF-8 becomes U+FFFD.
void json_append_string(std::string& out, std::string_view text);

// Appends a float in the shortest digits that read back to the same value:
// plain while 1e-5 <= |value| < 1e16, with ".0" on whole numbers so they read
// back as floats ("1000000000000000.0", "0.00001", "-0.0"), and with an
// exponent outside that range ("1e16", "1.5e-7"). NaN and infinities have no
// JSON form and are written as null.
void json_append_float(std::string& out, double value);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void uint(std::uint64_t value);
  void sint(std::int64_t value);
  void number(double value);
  void string(std::string_view text);
  void uuid(const Uuid& id);
  void value(const JsonValue& tree);

  std::string& buffer() { return out_; }

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
  }
  void open(char bracket) {
    separate();
    out_.push_back(bracket);
    need_comma_ = false;
  }
  void close(char bracket) {
    out_.push_back(bracket);
    need_comma_ = true;
  }

  std::string& out_;
  bool need_comma_ = false;
};

}  // namespace orb::proto
