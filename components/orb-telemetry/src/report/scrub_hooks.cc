/*
 * Hooks that the report client runs on events and breadcrumbs before they are kept or sent. They
 * redact texts with one salt for the whole process and drop everything while the reporting switch
 * is off. A caller that wants its own salt has to set it before the first redaction draws a random
 * one.
 */
#include "orb/telemetry/report/scrub_hooks.h"

#include <sys/random.h>

#include <mutex>

#include "orb/proto/redaction.h"
#include "orb/telemetry/report/report_settings.h"

namespace orb::telemetry {
namespace {

std::mutex salt_mutex;
std::optional<std::string> salt_value;

void redact(std::string& text, std::string_view salt) {
  text = proto::scrub_redact(text, salt);
}

void redact(std::optional<std::string>& text, std::string_view salt) {
  if (text) redact(*text, salt);
}

}  // namespace

void scrub_salt_set(std::string_view bytes) {
  std::lock_guard lock(salt_mutex);
  // The first salt stays; a later call has no effect, so redactions made before and after it use
  // the same salt.
  if (!salt_value) salt_value = std::string(bytes);
}

std::string scrub_salt() {
  std::lock_guard lock(salt_mutex);
  if (!salt_value) {
    std::string random(16, '\0');
    std::size_t filled = 0;
    while (filled < random.size()) {
      // The call may return fewer bytes than asked, so the loop goes on from where it stopped.
      const auto got = ::getrandom(random.data() + filled, random.size() - filled, 0);
      if (got > 0) filled += static_cast<std::size_t>(got);
    }
    salt_value = std::move(random);
  }
  return *salt_value;
}

// Goes down through arrays and objects and rewrites strings; keys, numbers and booleans stay as
// they are.
void scrub_json_value(Json& value, std::string_view salt) {
  if (value.is_string()) {
    value = proto::scrub_redact(value.get_ref<const std::string&>(), salt);
  } else if (value.is_array() || value.is_object()) {
    for (auto& element : value)
      scrub_json_value(element, salt);
  }
}

std::optional<ReportEvent> scrub_crash_event(ReportEvent event) {
  if (event.message && event.message->starts_with(kNoisePrefix)) return std::nullopt;
  // An event with this key in its extra skips the redaction, though the switch below still
  // applies.
  const bool marked = event.extra.is_object() && event.extra.contains(std::string(kScrubbedByKey));
  if (!marked) {
    const std::string salt = scrub_salt();
    redact(event.message, salt);
    for (auto& exception : event.exception)
      redact(exception.value, salt);
    for (auto& crumb : event.breadcrumbs) {
      redact(crumb.message, salt);
      scrub_json_value(crumb.data, salt);
    }
    scrub_json_value(event.extra, salt);
    for (auto& [name, context] : event.contexts)
      scrub_json_value(context, salt);
    for (auto& [name, value] : event.tags)
      redact(value, salt);
    event.server_name.reset();
  }
  if (!telemetry_reporting_enabled()) return std::nullopt;
  return event;
}

std::optional<ReportBreadcrumb> scrub_crash_breadcrumb(ReportBreadcrumb breadcrumb) {
  // Tested first here, so with reporting off no salt is drawn for a breadcrumb.
  if (!telemetry_reporting_enabled()) return std::nullopt;
  const std::string salt = scrub_salt();
  redact(breadcrumb.message, salt);
  scrub_json_value(breadcrumb.data, salt);
  return breadcrumb;
}

}  // namespace orb::telemetry
