// The record the crash handler leaves in the data folder's "crashes" folder, one file
// "{program}-{pid}-{ms}.crash" per crash, and how the next start reads it back. The
// format is ours, one item per line, a name, a space and the value:
//
//   veltrino-crash 1
//   release orb-daemon@0.1.5
//   environment production
//   thread 4242 orb-daemon
//   time_ms 1750000000000
//   signal 11 SIGSEGV
//   code 1
//   address 0x0
//   instruction 0x55d0c0de1234
//   exception_type std::runtime_error      (an uncaught exception only)
//   exception_what disk full                (the same)
//   frame 0x55d0c0de1234                    (up to 64, innermost first)
//   map 55d0c0de0000-55d0c0e00000 r-xp 00000000 {build id or -} /usr/bin/orb-daemon
//   end
//
// "map" lines copy /proc/self/maps (start-end, permissions, file offset, path), each
// file's build id read from its ELF notes in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orb::telemetry {

struct CrashMapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string permissions;
  std::uint64_t offset = 0;
  std::string build_id;  // lower-case hex, empty when unknown
  std::string path;      // empty for anonymous mappings

  bool operator==(const CrashMapping&) const = default;
};

struct CrashRecord {
  std::string release;
  std::string environment;
  std::uint64_t thread_id = 0;
  std::string thread_name;
  std::uint64_t time_ms = 0;
  int signal = 0;
  std::string signal_name;
  int code = 0;
  std::uint64_t address = 0;
  std::uint64_t instruction = 0;
  std::optional<std::string> exception_type;
  std::optional<std::string> exception_what;
  std::vector<std::uint64_t> frames;
  std::vector<CrashMapping> maps;

  bool operator==(const CrashRecord&) const = default;
};

// The record, or none when `text` is not a whole record (a handler cut off mid-write
// leaves no "end" line). Unknown item names are skipped.
std::optional<CrashRecord> crash_record_parse(std::string_view text);

// "SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE", "SIGABRT"; "signal {n}" for others.
std::string crash_signal_name(int signal);

}  // namespace orb::telemetry
