/*
 * Renders a daemon response as one line of text, in the shape Name { a: 1, b: None }. put_members
 * walks the members a record lists about itself and put picks a form by type; the two call each
 * other, so nested records, lists and optionals are written in place.
 */
#include "orb/gui/link/debug_form.h"

#include <concepts>
#include <optional>
#include <tuple>
#include <vector>

#include "orb/proto/quoted_text.h"
#include "orb/proto/record_encode.h"
#include "orb/proto/uuid.h"

namespace orb::gui::link {
namespace {

// Declared ahead because put_members calls it for types such as bool, for which a later definition
// would not be found.
template <class T>
void put(std::string& out, const T& value);

template <class Record>
void put_members(std::string& out, std::string_view name, const Record& record) {
  out += name;
  // A record without members is its bare name, with no braces.
  if constexpr (std::tuple_size_v<decltype(Record::members())> == 0) {
    return;
  } else {
    out += " { ";
    bool first = true;
    std::apply(
        [&](const auto&... fields) {
          (
              [&](const auto& field) {
                if (!first) out += ", ";
                first = false;
                out += field.name;
                out += ": ";
                put(out, record.*(field.member));
              }(fields),
              ...);
        },
        Record::members());
    out += " }";
  }
}

template <class T>
void put(std::string& out, const T& value) {
  // The order of the tests matters. A string also has begin and size and would print as a list; a
  // bool is also integral and would print as 1 or 0.
  if constexpr (std::same_as<T, std::string>) {
    proto::append_quoted_text(out, value);
  } else if constexpr (std::same_as<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::integral<T>) {
    out += std::to_string(value);
  } else if constexpr (std::same_as<T, proto::Uuid>) {
    out += proto::uuid_to_string(value);
  } else if constexpr (requires { value.has_value(); *value; } && !requires { T::members(); }) {
    if (!value.has_value()) {
      out += "None";
    } else {
      // An optional list holding 1 and 2 comes out as Some([1, 2]).
      out += "Some(";
      put(out, *value);
      out += ")";
    }
  } else if constexpr (requires { value.begin(); value.size(); } && !std::same_as<T, proto::JsonValue>) {
    out += "[";
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      put(out, item);
    }
    out += "]";
  } else if constexpr (requires { T::kRecordName; T::members(); }) {
    put_members(out, T::kRecordName, value);
  } else {
    // Enumerations, paths and free JSON: their JSON text.
    out += proto::encode_to_string(value);
  }
}

}  // namespace

std::string ipc_response_debug_form(const proto::IpcResponse& response) {
  std::string out;
  // The outermost name is the alternative's kVariantName, while records inside it print their
  // kRecordName.
  std::visit([&out](const auto& alternative) {
    using Alternative = std::decay_t<decltype(alternative)>;
    put_members(out, Alternative::kVariantName, alternative);
  }, response);
  return out;
}

}  // namespace orb::gui::link
