// The crash-report client's two hooks: everything it would send passes here first. With
// the consent switch off nothing passes; an event about a file that does not exist is
// noise and never passes; every free text of the rest goes through the protocol's
// redaction with the process's salt, and the server name is removed. An event whose
// extra data holds kScrubbedByKey was redacted by its maker and keeps its texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orb/telemetry/report/report_event.h"

namespace orb::telemetry {

inline constexpr std::string_view kScrubbedByKey = "_scrubbed_by";
inline constexpr std::string_view kNoisePrefix = "File does not exist at path";

std::optional<ReportEvent> scrub_crash_event(ReportEvent event);
std::optional<ReportBreadcrumb> scrub_crash_breadcrumb(ReportBreadcrumb breadcrumb);

// Texts redacted at every depth; names of members unchanged; null, booleans and numbers
// left alone.
void scrub_json_value(Json& value, std::string_view salt);

// Sets the process's salt unless it is set already; the first value wins, also against
// a hook that fixed 16 random bytes because it needed the salt first.
void scrub_salt_set(std::string_view bytes);
// The salt, fixed to 16 random bytes on first use when nobody set it.
std::string scrub_salt();

}  // namespace orb::telemetry
