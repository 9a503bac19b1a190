// One event of the crash-report client as it is handed to the before-send hook and then
// posted: a JSON body whose members are event_id, timestamp_ms, release, environment,
// level, message, fingerprint, tags, extra, contexts, breadcrumbs, exception, modules and
// attachments (their bytes in base64). Every context is a free-form JSON object.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "orb/proto/uuid.h"

namespace orb::telemetry {

using Json = nlohmann::json;

struct ReportBreadcrumb {
  std::uint64_t timestamp_ms = 0;
  std::string level;     // "info", "warning"
  std::string category;  // the log target
  std::optional<std::string> message;
  Json data = Json::object();
};

// A frame of a crash: the index of its module in the event's modules and the offset
// from that module's load address (none when no module holds it).
struct ReportFrame {
  std::optional<std::size_t> module;
  std::uint64_t offset = 0;
};

struct ReportException {
  std::string type;
  std::string value;
  std::vector<ReportFrame> frames = {};  // innermost first
};

struct ReportAttachment {
  std::string filename;
  std::string content_type;
  std::string bytes;
};

struct ReportModule {
  std::string name;
  std::string build_id;
};

struct ReportEvent {
  std::string level = "error";  // "fatal", "error", "warning", "info"
  std::optional<std::string> message;
  std::vector<std::string> fingerprint;
  std::map<std::string, std::string> tags;
  Json extra = Json::object();
  std::map<std::string, Json> contexts;
  std::vector<ReportBreadcrumb> breadcrumbs;
  std::vector<ReportException> exception;
  std::vector<ReportModule> modules;
  std::vector<ReportAttachment> attachments;
  // Never set by the client; the before-send hook removes one that a caller set.
  std::optional<std::string> server_name;
  // Set by the client at capture; a crash record brings its own release and environment.
  std::optional<std::string> release;
  std::optional<std::string> environment;
};

// An event id as the report service and the callers see it: 32 lower-case hexadecimal
// digits, no hyphens.
std::string report_event_id_text(const proto::Uuid& id);

// The body that is posted. Invalid UTF-8 in any text is replaced, never thrown.
std::string report_event_body(const ReportEvent& event, const proto::Uuid& id,
                              std::uint64_t timestamp_ms);

}  // namespace orb::telemetry
