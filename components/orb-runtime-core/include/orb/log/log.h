// The structured logging facility of every program. An event is a fixed English message
// plus named fields under a module-named target ("orb_daemon::ipc::server"), at one of
// five levels. Events go to the process-wide sinks (the console, the diagnostic record
// capture, a capture sink in tests), each with its own filter, so what one sink drops
// another may keep. Logging never fails and never throws into the caller.
//
// Secrets never reach a sink: a field whose lower-cased name contains password, secret,
// token, private_key, authorization, jwt, cookie or credential has its value replaced by
// "<redacted>" before any sink sees the event. Name fields for what they hold.
//
//   orb::log::info("orb_daemon::ipc::server", "client connected", {{"client", id}});
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace orb::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// A field's value as the caller gave it; texts are borrowed for the length of the call.
class FieldValue {
 public:
  FieldValue(std::string_view text) : value_(text) {}
  FieldValue(const char* text) : value_(std::string_view(text)) {}
  FieldValue(const std::string& text) : value_(std::string_view(text)) {}
  FieldValue(bool flag) : value_(flag) {}
  FieldValue(double number) : value_(number) {}
  template <std::signed_integral I>
  requires(!std::same_as<I, char>) FieldValue(I number)
      : value_(static_cast<std::int64_t>(number)) {}
  template <std::unsigned_integral I>
  requires(!std::same_as<I, bool>) FieldValue(I number)
      : value_(static_cast<std::uint64_t>(number)) {}

  bool is_text() const { return std::holds_alternative<std::string_view>(value_); }
  // Texts verbatim; integers in decimal; true or false; floating-point numbers in the
  // shortest form that reads back as the same number.
  std::string render() const;

 private:
  std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool> value_;
};

struct Field {
  std::string_view name;
  FieldValue value;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;  // in the order given, secrets already redacted
};

// A destination of events. Both calls may come from any thread at once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& event) = 0;
};

// Keeps a sink installed for as long as it lives.
class SinkRegistration {
 public:
  SinkRegistration() = default;
  explicit SinkRegistration(const Sink* sink) : sink_(sink) {}
  SinkRegistration(SinkRegistration&& other) noexcept
      : sink_(std::exchange(other.sink_, nullptr)) {}
  SinkRegistration& operator=(SinkRegistration&& other) noexcept;
  SinkRegistration(const SinkRegistration&) = delete;
  SinkRegistration& operator=(const SinkRegistration&) = delete;
  ~SinkRegistration();

 private:
  const Sink* sink_ = nullptr;
};

[[nodiscard]] SinkRegistration add_sink(std::shared_ptr<Sink> sink);

// Whether any installed sink wants such an event; for fields that are costly to build.
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
// The same for fields gathered at run time.
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields);

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Error, target, message, fields);
}

inline constexpr std::string_view kRedacted = "<redacted>";

// Whether a field of this name holds a secret (see above).
bool is_secret_field_name(std::string_view name);

// Wall-clock milliseconds since 1970 as log records carry them; 0 before 1970.
std::uint64_t now_unix_millis();
std::uint64_t unix_millis_at(std::chrono::system_clock::time_point when);

}  // namespace orb::log
