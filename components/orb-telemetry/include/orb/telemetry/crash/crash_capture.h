// Crash capture: the record of a crash (a fatal signal or an uncaught exception) written
// at the moment of the crash, and sent as one event on the program's next start.
//
// The handler allocates nothing and calls only async-signal-safe functions: it writes
// one record (crash_record.h) into "crashes", owner-only, then restores the signal's
// default action and raises it again, so the process still ends by the signal. A second
// crash while one is being written only waits for the first to end the process.
//
// Symbolising a sent event offline: each frame is a module index and an offset from the
// module's load address; with the build of that build id at hand,
//   eu-addr2line -f -C -e orb-daemon 0x{offset}
// names the function and line (the programs are position-independent).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "orb/telemetry/crash/crash_record.h"
#include "orb/telemetry/report/report_event.h"

namespace orb::telemetry {

class ReportClient;

inline constexpr std::string_view kCrashFolder = "crashes";
inline constexpr std::size_t kCrashFramesMax = 64;
inline constexpr std::size_t kCrashAltStackBytes = 64 * 1024;
inline constexpr std::size_t kCrashFilesSent = 5;

struct CrashCaptureSettings {
  std::filesystem::path data_dir;
  std::string program;  // the file name's first part
  std::string release;
  std::string environment;
};

// Makes "crashes" (0700) in the data folder, primes the unwinder, installs the handlers
// for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT and the terminate handler, and gives
// the calling thread its alternate stack. Once per process; false when the folder
// cannot be made (nothing is installed then).
bool crash_capture_install(const CrashCaptureSettings& settings);

// A 64 KiB alternate signal stack for the calling thread, for as long as it lives; each
// of the project's threads takes one at its start. Does nothing before the install.
void crash_capture_thread_stack();

// The event for one record: "crash: SIGSEGV" or "crash: uncaught exception", level
// fatal, frames against the modules, which carry file names and build ids only.
ReportEvent crash_record_event(const CrashRecord& record);

// The program's own records in "crashes": the newest five sent through `client`, every
// file deleted. The number of events the client took.
std::size_t crash_reports_send_pending(const std::filesystem::path& data_dir,
                                       std::string_view program, ReportClient& client);

}  // namespace orb::telemetry
