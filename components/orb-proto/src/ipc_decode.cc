#include "orb/proto/ipc_decode.h"

#include <optional>
#include <utility>
#include <variant>

#include "orb/proto/content_readers.h"
#include "orb/proto/json_reader.h"

namespace orb::proto {
namespace {

constexpr std::string_view kEnvelopeExpectation = "adjacently tagged enum DaemonMessage";

template <class Variant>
std::string enum_expectation() {
  return "internally tagged enum " + std::string(TaggedEnumTraits<Variant>::kTypeName);
}

// What one request line may make the reader hold in buffered values, as a multiple of
// its length plus a little: enough for any request the clients send, however long,
// and a line can never cost more than a few times its own size.
constexpr std::size_t kBufferedBytesPerLineByte = 4;
constexpr std::size_t kBufferedBytesSlack = 64 * 1024;

// Whether a member of this name can matter: with the alternative known, when it is
// one of its members; before, when it is a member of any alternative. Every other
// member is skipped by the readers of every alternative anyway.
template <class Variant>
bool member_may_matter(std::optional<std::size_t> alternative, std::string_view name) {
  bool matters = false;
  [&]<std::size_t... kIndex>(std::index_sequence<kIndex...>) {
    ((matters = matters || ((!alternative || *alternative == kIndex) &&
                            field_index<std::variant_alternative_t<kIndex, Variant>>(name) <
                                field_count<std::variant_alternative_t<kIndex, Variant>>())),
     ...);
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
  return matters;
}

// The tag and the buffered rest of an internally tagged enum read from text.
struct CollectedTag {
  std::size_t index = 0;
  BufferedValue rest;
};

template <class Variant>
Decoded<std::size_t> tag_from_text(JsonReader& reader) {
  auto name = reader.read_string("variant identifier");
  if (!name) return tl::make_unexpected(name.error());
  static constexpr auto kNames = tagged_enum_names<Variant>();
  for (std::size_t index = 0; index < kNames.size(); ++index) {
    if (kNames[index] == *name) return index;
  }
  return tl::make_unexpected(reader.error_here(unknown_variant(*name, std::span(kNames))));
}

// Finds the tag wherever it stands among the members (or first in an array)
// and buffers everything else; every failure here carries its position.
template <class Variant>
Decoded<CollectedTag> collect_tag_from_text(JsonReader& reader) {
  constexpr std::string_view kTag = TaggedEnumTraits<Variant>::kTagMember;
  auto start = reader.peek_value_start();
  if (!start) return tl::make_unexpected(start.error());

  if (*start == '[') {
    if (auto opened = reader.begin_array(); !opened) return tl::make_unexpected(opened.error());
    auto first = reader.next_element();
    if (!first) return tl::make_unexpected(first.error());
    if (!*first) return tl::make_unexpected(reader.error_here(missing_field(kTag)));
    auto index = tag_from_text<Variant>(reader);
    if (!index) return tl::make_unexpected(index.error());
    BufferedValue::Array elements;
    while (true) {
      auto more = reader.next_element();
      if (!more) return tl::make_unexpected(more.error());
      if (!*more) break;
      auto element = reader.read_buffered();
      if (!element) return tl::make_unexpected(element.error());
      elements.push_back(std::move(*element));
    }
    return CollectedTag{*index, BufferedValue(std::move(elements))};
  }

  if (*start != '{')
    return tl::make_unexpected(reader.invalid_type_here(enum_expectation<Variant>()));
  if (auto opened = reader.begin_object(); !opened) return tl::make_unexpected(opened.error());
  std::optional<std::size_t> index;
  BufferedValue::Object members;
  while (true) {
    auto key = reader.next_key_view();
    if (!key) return tl::make_unexpected(key.error());
    if (!key->has_value()) break;
    if (**key == kTag) {
      if (index) return tl::make_unexpected(reader.error_here(duplicate_field(kTag)));
      auto found = tag_from_text<Variant>(reader);
      if (!found) return tl::make_unexpected(found.error());
      index = *found;
      continue;
    }
    // Members that no alternative reads are stepped over, their syntax still checked,
    // without being held.
    if (!member_may_matter<Variant>(index, **key)) {
      if (auto skipped = reader.skip_value(); !skipped) {
        return tl::make_unexpected(skipped.error());
      }
      continue;
    }
    std::string name(**key);
    auto value = reader.read_buffered();
    if (!value) return tl::make_unexpected(value.error());
    members.emplace_back(std::move(name), std::move(*value));
  }
  if (!index) return tl::make_unexpected(reader.error_here(missing_field(kTag)));
  return CollectedTag{*index, BufferedValue(std::move(members))};
}

template <class Variant>
std::optional<DecodeError> alternative_from_collected(const CollectedTag& collected, Variant& out) {
  TaggedRest rest;
  if (const auto* members = collected.rest.as_object()) {
    rest.members = members;
  } else {
    rest.elements = *collected.rest.as_array();
  }
  return tagged_alternative_from_rest(collected.index, rest, out);
}

// A reply or an event read straight from the envelope's text; every failure
// gets the position where the reader stands.
template <class Variant>
Decoded<Variant> envelope_data_from_text(JsonReader& reader) {
  auto collected = collect_tag_from_text<Variant>(reader);
  if (!collected) return tl::make_unexpected(collected.error());
  Variant data;
  if (auto failure = alternative_from_collected(*collected, data)) {
    return tl::make_unexpected(reader.error_here(std::move(*failure)));
  }
  return data;
}

Decoded<DaemonMessage> data_for_kind(JsonReader& reader, DaemonMessage::Kind kind) {
  if (kind == DaemonMessage::Kind::Response) {
    auto response = envelope_data_from_text<IpcResponse>(reader);
    if (!response) return tl::make_unexpected(response.error());
    return DaemonMessage{std::move(*response)};
  }
  auto event = envelope_data_from_text<IpcEvent>(reader);
  if (!event) return tl::make_unexpected(event.error());
  return DaemonMessage{std::move(*event)};
}

// Data that stood before the kind, decoded once the kind is known.
Decoded<DaemonMessage> data_from_buffered(JsonReader& reader, const BufferedValue& data,
                                          DaemonMessage::Kind kind) {
  std::optional<DecodeError> failure;
  DaemonMessage message;
  if (kind == DaemonMessage::Kind::Response) {
    IpcResponse response;
    failure = tagged_from_content(data, response, true);
    message.data = std::move(response);
  } else {
    IpcEvent event;
    failure = tagged_from_content(data, event, true);
    message.data = std::move(event);
  }
  if (failure) return tl::make_unexpected(reader.error_here(std::move(*failure)));
  return message;
}

Decoded<DaemonMessage::Kind> kind_from_name(JsonReader& reader, std::string_view name) {
  if (name == "response") return DaemonMessage::Kind::Response;
  if (name == "event") return DaemonMessage::Kind::Event;
  return tl::make_unexpected(reader.error_here(unknown_variant(name, {"response", "event"})));
}

DecodeError expected_value(JsonReader& reader) {
  return reader.error_here(DecodeError{"expected value", std::nullopt});
}

// The kind as a string, or as {"response": null} / {"event": null}.
Decoded<DaemonMessage::Kind> kind_from_text(JsonReader& reader) {
  auto start = reader.peek_value_start();
  if (!start) return tl::make_unexpected(start.error());
  if (*start == '"') {
    auto name = reader.read_string();
    if (!name) return tl::make_unexpected(name.error());
    return kind_from_name(reader, *name);
  }
  if (*start != '{') return tl::make_unexpected(expected_value(reader));
  if (auto opened = reader.begin_object(); !opened) return tl::make_unexpected(opened.error());
  auto name = reader.next_key();
  if (!name) return tl::make_unexpected(name.error());
  if (!name->has_value()) return tl::make_unexpected(expected_value(reader));
  auto kind = kind_from_name(reader, **name);
  if (!kind) return kind;
  auto attached = reader.read_buffered();
  if (!attached) return tl::make_unexpected(attached.error());
  if (!attached->is_null()) {
    return tl::make_unexpected(reader.error_here(invalid_type(describe_found(*attached), "unit")));
  }
  auto more = reader.next_key();
  if (!more) return tl::make_unexpected(more.error());
  if (more->has_value()) return tl::make_unexpected(expected_value(reader));
  return kind;
}

Decoded<DaemonMessage> envelope_object_from_text(JsonReader& reader) {
  if (auto opened = reader.begin_object(); !opened) return tl::make_unexpected(opened.error());
  std::optional<DaemonMessage::Kind> kind;
  std::optional<BufferedValue> buffered_data;
  std::optional<DaemonMessage> message;
  while (true) {
    auto key = reader.next_key();
    if (!key) return tl::make_unexpected(key.error());
    if (!key->has_value()) break;
    const std::string& name = **key;
    if (name == "kind") {
      if (kind) return tl::make_unexpected(reader.error_here(duplicate_field("kind")));
      auto read = kind_from_text(reader);
      if (!read) return tl::make_unexpected(read.error());
      kind = *read;
      if (buffered_data) {
        auto decoded = data_from_buffered(reader, *buffered_data, *kind);
        if (!decoded) return decoded;
        message = std::move(*decoded);
        buffered_data.reset();
      }
    } else if (name == "data") {
      if (message || buffered_data) {
        return tl::make_unexpected(reader.error_here(duplicate_field("data")));
      }
      if (kind) {
        auto decoded = data_for_kind(reader, *kind);
        if (!decoded) return decoded;
        message = std::move(*decoded);
      } else {
        auto value = reader.read_buffered();
        if (!value) return tl::make_unexpected(value.error());
        buffered_data = std::move(*value);
      }
    } else if (auto skipped = reader.skip_value(); !skipped) {
      return tl::make_unexpected(skipped.error());
    }
  }
  if (!kind) return tl::make_unexpected(reader.error_here(missing_field("kind")));
  if (!message) return tl::make_unexpected(reader.error_here(missing_field("data")));
  return std::move(*message);
}

Decoded<DaemonMessage> envelope_array_from_text(JsonReader& reader) {
  if (auto opened = reader.begin_array(); !opened) return tl::make_unexpected(opened.error());
  auto has_kind = reader.next_element();
  if (!has_kind) return tl::make_unexpected(has_kind.error());
  if (!*has_kind) {
    return tl::make_unexpected(reader.error_here(invalid_length(0, kEnvelopeExpectation)));
  }
  auto name = reader.read_string("variant identifier");
  if (!name) return tl::make_unexpected(name.error());
  auto kind = kind_from_name(reader, *name);
  if (!kind) return tl::make_unexpected(kind.error());
  auto has_data = reader.next_element();
  if (!has_data) return tl::make_unexpected(has_data.error());
  if (!*has_data) {
    return tl::make_unexpected(reader.error_here(invalid_length(1, kEnvelopeExpectation)));
  }
  auto message = data_for_kind(reader, *kind);
  if (!message) return message;
  if (auto closed = reader.end_array(); !closed) return tl::make_unexpected(closed.error());
  return message;
}

template <class Variant>
Decoded<Variant> tagged_from_value(const JsonValue& value) {
  Variant out;
  if (auto failure = tagged_from_content(buffered_from_json_value(value), out, false)) {
    return tl::make_unexpected(std::move(*failure));
  }
  return out;
}

}  // namespace

Decoded<IpcRequest> ipc_request_from_json(std::string_view line) {
  JsonReader reader(line);
  reader.limit_buffered_bytes(kBufferedBytesPerLineByte * line.size() + kBufferedBytesSlack);
  auto collected = collect_tag_from_text<IpcRequest>(reader);
  if (!collected) return tl::make_unexpected(collected.error());
  // The command's members are judged before the rest of the line is.
  IpcRequest request;
  if (auto failure = alternative_from_collected(*collected, request)) {
    return tl::make_unexpected(std::move(*failure));
  }
  if (auto finished = reader.finish(); !finished) return tl::make_unexpected(finished.error());
  return request;
}

Decoded<DaemonMessage> daemon_message_from_json(std::string_view line) {
  JsonReader reader(line);
  auto start = reader.peek_value_start();
  if (!start) return tl::make_unexpected(start.error());
  Decoded<DaemonMessage> message =
      *start == '{'   ? envelope_object_from_text(reader)
      : *start == '[' ? envelope_array_from_text(reader)
                      : tl::make_unexpected(reader.invalid_type_here(kEnvelopeExpectation));
  if (!message) return message;
  if (auto finished = reader.finish(); !finished) return tl::make_unexpected(finished.error());
  return message;
}

Decoded<IpcResponse> ipc_response_from_value(const JsonValue& value) {
  return tagged_from_value<IpcResponse>(value);
}

Decoded<ShareRequest> share_request_from_value(const JsonValue& value) {
  return tagged_from_value<ShareRequest>(value);
}

Decoded<ShareResponse> share_response_from_value(const JsonValue& value) {
  return tagged_from_value<ShareResponse>(value);
}

Decoded<ShareEvent> share_event_from_value(const JsonValue& value) {
  return tagged_from_value<ShareEvent>(value);
}

}  // namespace orb::proto
