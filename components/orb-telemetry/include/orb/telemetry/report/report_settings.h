// What the crash-report client of the service and the command line is set up with: the
// address of the report service, the release and the environment, and the process-wide
// switch that says whether the user allows reports at all.
//
// An address reads "https://{key}@{host}[:port]/{project}", the key 32 lower-case
// hexadecimal digits and the project decimal digits; "http://" only to a loopback
// address literal, as every plaintext request of this project. An address that does not
// read so gives a disabled client, which sends nothing. No address is built in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orb::telemetry {

inline constexpr std::string_view kCrashDsnVariable = "VELTRINO_CRASH_DSN";
inline constexpr std::string_view kCrashEnvVariable = "VELTRINO_CRASH_ENV";
inline constexpr std::string_view kBuiltInReportAddress = "";
inline constexpr std::string_view kDefaultEnvironment = "production";

struct ReportAddress {
  std::string scheme;  // "https" or "http"
  std::string key;
  std::string host;  // as written; an IPv6 literal keeps its brackets
  std::optional<std::uint16_t> port;
  std::string project;

  bool operator==(const ReportAddress&) const = default;
};

// The address, or none when `text` is not one.
std::optional<ReportAddress> report_address_parse(std::string_view text);

// "{scheme}://{host}[:port]/reports/{project}": where events are posted.
std::string report_endpoint_url(const ReportAddress& address);

// Whether a variable's value counts: set, valid UTF-8 and not blank (empty, or only
// Unicode White_Space). A value that counts is used as it stands, untrimmed.
bool report_variable_usable(const char* value);

struct ReportSettings {
  std::string address;  // the text; may not parse
  std::string environment;
  std::string release;  // "{program}@{version}"
};

// The settings from the two variables' values (null when unset).
ReportSettings report_settings_from(std::string_view program, std::string_view version,
                                    const char* dsn_value, const char* env_value);

// The process-wide consent switch: off until the start-up sets it from the stored
// consent. One atomic load per decision.
void telemetry_set_reporting_enabled(bool enabled);
bool telemetry_reporting_enabled();

}  // namespace orb::telemetry
