/*
 * Reads back the line-based text of a crash record. A line is a name, a space and the rest, and
 * word() cuts off both the name and the fields after it. crash_record_parse checks the header
 * line, then fills one CrashRecord from the following lines in whatever order they come. A
 * malformed number or mapping refuses the whole text, while a line with an unknown name is
 * skipped.
 */
#include "orb/telemetry/crash/crash_record.h"

#include <charconv>
#include <csignal>

namespace orb::telemetry {
namespace {

bool parse_unsigned(std::string_view text, std::uint64_t& out, int base = 10) {
  if (base == 16) {
    // from_chars does not take the "0x" prefix, so it is required and removed here.
    if (!text.starts_with("0x")) return false;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  // The whole text must be used up, so "12x" fails, as does a number too large for the type.
  return error == std::errc() && end == text.data() + text.size();
}

bool parse_int(std::string_view text, int& out) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// The next space-separated word of `rest`, which loses it and the space.
std::string_view word(std::string_view& rest) {
  // Without a space the whole rest is the word and nothing remains; two spaces in a row give an
  // empty word.
  const auto space = rest.find(' ');
  const std::string_view out = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return out;
}

bool parse_bare_hex(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return error == std::errc() && end == text.data() + text.size();
}

bool parse_map(std::string_view rest, CrashMapping& map) {
  const std::string_view range = word(rest);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return false;
  if (!parse_bare_hex(range.substr(0, dash), map.start) ||
      !parse_bare_hex(range.substr(dash + 1), map.end) || map.end < map.start)
    return false;
  map.permissions = std::string(word(rest));
  if (map.permissions.empty()) return false;
  if (!parse_bare_hex(word(rest), map.offset)) return false;
  const std::string_view build_id = word(rest);
  // The writer puts "-" where there is no build id, so an empty field means the line was cut
  // short.
  if (build_id.empty()) return false;
  map.build_id = build_id == "-" ? std::string() : std::string(build_id);
  // Taken whole and not by word(), because a path may contain spaces; empty for an anonymous
  // mapping.
  map.path = std::string(rest);
  return true;
}

}  // namespace

std::string crash_signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal " + std::to_string(signal);
  }
}

std::optional<CrashRecord> crash_record_parse(std::string_view text) {
  CrashRecord record;
  bool header = false;
  bool ended = false;
  while (!text.empty() && !ended) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    std::string_view rest = line;
    const std::string_view name = word(rest);
    if (!header) {
      if (line != "veltrino-crash 1") return std::nullopt;
      header = true;
      continue;
    }
    // Ends the loop, so anything after this line is ignored.
    if (name == "end") {
      ended = true;
    } else if (name == "release") {
      record.release = std::string(rest);
    } else if (name == "environment") {
      record.environment = std::string(rest);
    } else if (name == "thread") {
      if (!parse_unsigned(word(rest), record.thread_id)) return std::nullopt;
      record.thread_name = std::string(rest);
    } else if (name == "time_ms") {
      if (!parse_unsigned(rest, record.time_ms)) return std::nullopt;
    } else if (name == "signal") {
      if (!parse_int(word(rest), record.signal)) return std::nullopt;
      record.signal_name = std::string(rest);
    } else if (name == "code") {
      if (!parse_int(rest, record.code)) return std::nullopt;
    } else if (name == "address") {
      if (!parse_unsigned(rest, record.address, 16)) return std::nullopt;
    } else if (name == "instruction") {
      if (!parse_unsigned(rest, record.instruction, 16)) return std::nullopt;
    } else if (name == "exception_type") {
      record.exception_type = std::string(rest);
    } else if (name == "exception_what") {
      record.exception_what = std::string(rest);
    } else if (name == "frame") {
      std::uint64_t frame = 0;
      if (!parse_unsigned(rest, frame, 16)) return std::nullopt;
      // Frames past the 64th are still checked for form but not kept.
      if (record.frames.size() < 64) record.frames.push_back(frame);
    } else if (name == "map") {
      CrashMapping map;
      if (!parse_map(rest, map)) return std::nullopt;
      record.maps.push_back(std::move(map));
    }
  }
  // A missing end line means that writing broke off. A signal of 0 means no usable signal line was
  // read, since 0 is the field's unset value.
  if (!ended || record.signal == 0) return std::nullopt;
  return record;
}

}  // namespace orb::telemetry
