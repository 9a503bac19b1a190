/*
 * Writes one report event as the compact JSON text that is posted. Optional values that are absent
 * become null, so their keys are still there, and lists without entries become empty arrays. The
 * caller supplies the id and the time, so the result depends on the arguments alone.
 */
#include "orb/telemetry/report/report_event.h"

#include <span>

#include "orb/proto/base64.h"

namespace orb::telemetry {
namespace {

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

// Two lower-case digits a byte, high half first and without hyphens: 0xA7 gives "a7", and a UUID's
// 16 bytes give 32 characters.
std::string report_event_id_text(const proto::Uuid& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto byte : id.bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

std::string report_event_body(const ReportEvent& event, const proto::Uuid& id,
                              std::uint64_t timestamp_ms) {
  Json body = Json::object();
  body["event_id"] = report_event_id_text(id);
  body["timestamp_ms"] = timestamp_ms;
  body["release"] = optional_text(event.release);
  body["environment"] = optional_text(event.environment);
  body["level"] = event.level;
  body["message"] = optional_text(event.message);
  body["fingerprint"] = event.fingerprint;
  body["tags"] = event.tags;
  body["extra"] = event.extra;
  // Started as an object so that an event without contexts writes {} and not null.
  Json contexts = Json::object();
  for (const auto& [name, value] : event.contexts)
    contexts[name] = value;
  body["contexts"] = std::move(contexts);
  Json crumbs = Json::array();
  for (const auto& crumb : event.breadcrumbs) {
    crumbs.push_back({{"timestamp_ms", crumb.timestamp_ms},
                      {"level", crumb.level},
                      {"category", crumb.category},
                      {"message", optional_text(crumb.message)},
                      {"data", crumb.data}});
  }
  body["breadcrumbs"] = std::move(crumbs);
  Json exceptions = Json::array();
  for (const auto& exception : event.exception) {
    Json frames = Json::array();
    // The module is a position in the event's module list, written below in the same order, so
    // neither list may be reordered alone.
    for (const auto& frame : exception.frames)
      frames.push_back({{"module", frame.module ? Json(*frame.module) : Json(nullptr)},
                        {"offset", frame.offset}});
    exceptions.push_back(
        {{"type", exception.type}, {"value", exception.value}, {"frames", std::move(frames)}});
  }
  body["exception"] = std::move(exceptions);
  Json modules = Json::array();
  for (const auto& module : event.modules)
    modules.push_back({{"name", module.name}, {"build_id", module.build_id}});
  body["modules"] = std::move(modules);
  Json attachments = Json::array();
  for (const auto& attachment : event.attachments) {
    // The bytes are viewed in place as unsigned for the encoder; base64 lets binary content travel
    // inside a JSON string.
    const auto* data = reinterpret_cast<const std::uint8_t*>(attachment.bytes.data());
    attachments.push_back(
        {{"filename", attachment.filename},
         {"content_type", attachment.content_type},
         {"data", proto::base64_standard(std::span<const std::uint8_t>(data, attachment.bytes.size()))}});
  }
  body["attachments"] = std::move(attachments);
  // With the replace handler, invalid UTF-8 in a text becomes the replacement character; the
  // default handler would throw and lose the whole report.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace orb::telemetry
