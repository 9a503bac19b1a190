// The process-wide sink list and the emit path. The list is copied on change and read
// through a shared pointer, so emitting takes the lock only to copy that pointer and a
// sink may log, or install another sink, from inside write.
#include "orb/log/log.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <vector>

namespace orb::log {
namespace {

using SinkList = std::vector<std::shared_ptr<Sink>>;

struct Registry {
  std::mutex mutex;
  std::shared_ptr<const SinkList> sinks = std::make_shared<const SinkList>();
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::shared_ptr<const SinkList> current_sinks() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.sinks;
}

void remove_sink(const Sink* sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto next = std::make_shared<SinkList>(*r.sinks);
  std::erase_if(*next, [sink](const auto& installed) { return installed.get() == sink; });
  r.sinks = std::move(next);
}

constexpr std::array<std::string_view, 8> kSecretWords = {
    "password", "secret", "token", "private_key", "authorization", "jwt", "cookie", "credential"};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      break;
  }
  return "ERROR";
}

std::string FieldValue::render() const {
  struct Render {
    std::string operator()(std::string_view text) const { return std::string(text); }
    std::string operator()(bool flag) const { return flag ? "true" : "false"; }
    std::string operator()(std::int64_t number) const { return std::to_string(number); }
    std::string operator()(std::uint64_t number) const { return std::to_string(number); }
    std::string operator()(double number) const {
      std::array<char, 32> buffer;
      const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number).ptr;
      return std::string(buffer.data(), end);
    }
  };
  return std::visit(Render{}, value_);
}

SinkRegistration& SinkRegistration::operator=(SinkRegistration&& other) noexcept {
  if (this != &other) {
    if (sink_) remove_sink(sink_);
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

SinkRegistration::~SinkRegistration() {
  if (sink_) remove_sink(sink_);
}

SinkRegistration add_sink(std::shared_ptr<Sink> sink) {
  const Sink* raw = sink.get();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto next = std::make_shared<SinkList>(*r.sinks);
  next->push_back(std::move(sink));
  r.sinks = std::move(next);
  return SinkRegistration(raw);
}

bool enabled(Level level, std::string_view target) {
  const auto sinks = current_sinks();
  return std::any_of(sinks->begin(), sinks->end(),
                     [&](const auto& sink) { return sink->enabled(level, target); });
}

bool is_secret_field_name(std::string_view name) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return std::any_of(kSecretWords.begin(), kSecretWords.end(), [&](std::string_view word) {
    return std::search(name.begin(), name.end(), word.begin(), word.end(),
                       [&](char a, char b) { return lower(a) == b; }) != name.end();
  });
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
  const auto sinks = current_sinks();
  const auto wants = [&](const auto& sink) { return sink->enabled(level, target); };
  if (std::none_of(sinks->begin(), sinks->end(), wants)) return;

  std::span<const Field> shown = fields;
  std::vector<Field> redacted;
  if (std::any_of(fields.begin(), fields.end(),
                  [](const Field& field) { return is_secret_field_name(field.name); })) {
    redacted.assign(fields.begin(), fields.end());
    for (auto& field : redacted) {
      if (is_secret_field_name(field.name)) field.value = kRedacted;
    }
    shown = redacted;
  }

  const Event event{level, target, message, shown};
  for (const auto& sink : *sinks) {
    if (wants(sink)) sink->write(event);
  }
}

std::uint64_t unix_millis_at(std::chrono::system_clock::time_point when) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

std::uint64_t now_unix_millis() {
  return unix_millis_at(std::chrono::system_clock::now());
}

}  // namespace orb::log
