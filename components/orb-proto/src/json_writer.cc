#include "orb/proto/json_writer.h"

#include <charconv>
#include <cmath>

#include "orb/proto/utf8.h"

namespace orb::proto {
namespace {

bool needs_escape(unsigned char byte) {
  return byte < 0x20 || byte == '"' || byte == '\\';
}

void append_escape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escape[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0f]};
      out.append(escape, sizeof escape);
    }
  }
}

void append_value(std::string& out, const JsonValue& tree) {
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) const { out.append("null"); }
    void operator()(bool value) const { out.append(value ? "true" : "false"); }
    void operator()(std::uint64_t value) const {
      char text[24];
      out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
    }
    void operator()(std::int64_t value) const {
      char text[24];
      out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
    }
    void operator()(double value) const { json_append_float(out, value); }
    void operator()(const std::string& text) const { json_append_string(out, text); }
    void operator()(const JsonValue::Array& items) const {
      out.push_back('[');
      bool first = true;
      for (const auto& item : items) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, item);
      }
      out.push_back(']');
    }
    void operator()(const JsonValue::Object& members) const {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : members) {
        if (!first) out.push_back(',');
        first = false;
        json_append_string(out, name);
        out.push_back(':');
        append_value(out, member);
      }
      out.push_back('}');
    }
  };
  std::visit(Visitor{out}, tree.storage());
}

}  // namespace

// The shortest round-trip digits come from the scientific form; the decimal
// exponent then picks the layout, so the choice never depends on how the
// threshold constants themselves round.
void json_append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char text[40];
  const auto written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  std::string_view form(text, static_cast<std::size_t>(written.ptr - text));
  if (form.front() == '-') {
    out.push_back('-');
    form.remove_prefix(1);
  }
  const auto e = form.find('e');
  std::string digits;
  for (char c : form.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  auto exponent_text = form.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  if (value != 0.0 && (exponent < -5 || exponent >= 16)) {
    out.push_back(digits.front());
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    char exponent_digits[8];
    out.append(
        exponent_digits,
        std::to_chars(exponent_digits, exponent_digits + sizeof exponent_digits, exponent).ptr);
    return;
  }
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= count) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - count), '0');
    out.append(".0");
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

void json_append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run_start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) {
      const int length = utf8_sequence_length(text.substr(pos));
      if (length > 0) {
        pos += static_cast<std::size_t>(length);
        continue;
      }
      out.append(text.data() + run_start, pos - run_start);
      out.append(kReplacementCharacter);
      pos += static_cast<std::size_t>(-length);
      run_start = pos;
      continue;
    }
    if (needs_escape(byte)) {
      out.append(text.data() + run_start, pos - run_start);
      append_escape(out, byte);
      ++pos;
      run_start = pos;
      continue;
    }
    ++pos;
  }
  out.append(text.data() + run_start, pos - run_start);
  out.push_back('"');
}

void JsonWriter::key(std::string_view name) {
  separate();
  json_append_string(out_, name);
  out_.push_back(':');
  need_comma_ = false;
}

void JsonWriter::null() {
  separate();
  out_.append("null");
}

void JsonWriter::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
}

void JsonWriter::uint(std::uint64_t value) {
  separate();
  char text[24];
  out_.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void JsonWriter::sint(std::int64_t value) {
  separate();
  char text[24];
  out_.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void JsonWriter::number(double value) {
  separate();
  json_append_float(out_, value);
}

void JsonWriter::string(std::string_view text) {
  separate();
  json_append_string(out_, text);
}

void JsonWriter::uuid(const Uuid& id) {
  separate();
  out_.push_back('"');
  uuid_append_text(out_, id);
  out_.push_back('"');
}

void JsonWriter::value(const JsonValue& tree) {
  separate();
  append_value(out_, tree);
}

void json_value_write(std::string& out, const JsonValue& value) {
  append_value(out, value);
}

std::string json_value_to_string(const JsonValue& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace orb::proto
