// The durable log store: the INFO, WARN and ERROR records of one program run in one
// JSON-lines file, "{program}-{pid}-{start ms}.jsonl" in the data folder's "logs".
// Producers never wait for the disk: a record is copied onto a bounded queue, or dropped
// and counted when the queue is full. One writer thread ("orb-logfile") batches lines
// and forces them to disk every 2 s, a WARN or ERROR at once; one trimmer thread
// ("orb-logtrim") keeps the whole folder within 24 hours and 512 MiB. The program's
// store is set once; DurableLogStore instances serve tests and that one store alike.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "orb/log/diag_record.h"
#include "orb/rt/clock.h"

namespace orb::telemetry {

inline constexpr std::string_view kLogTarget = "diag_logfile";
inline constexpr std::string_view kLogFolderName = "logs";
inline constexpr std::size_t kLogQueueCapacity = 4096;
inline constexpr std::chrono::seconds kLogFlushInterval{2};
inline constexpr std::chrono::milliseconds kLogMaxAge{86'400'000};
inline constexpr std::uint64_t kLogMaxTotalBytes = 536'870'912;
inline constexpr std::chrono::seconds kLogTrimPeriod{3600};

struct LogFileError {
  std::error_code error;
  // "log file I/O error: " and the system's text.
  std::string display() const;
};

// The record's one JSON line (no line end): the seven members in order, fields as
// [name, value] pairs, compact.
std::string diag_record_json(const log::DiagRecord& record);
// One whole line as a record: an object (members in any order, unknown ones ignored,
// all seven required) or the seven-element array; none when it is anything else.
std::optional<log::DiagRecord> diag_record_from_line(std::string_view line);
// "{ts_millis} {level} {target}: {message}" and " {name}={value}" for each field.
std::string diag_record_text_line(const log::DiagRecord& record);

// The file name of a run: "{name}-{pid}-{start_ms}.jsonl".
std::string log_file_name(std::string_view name, pid_t pid, std::uint64_t start_ms);

struct DurableLogOptions {
  // Times the flush interval; the steady clock when none.
  std::shared_ptr<const rt::Clock> clock;
  // The longest the idle writer waits before it reads `clock` again: a manual clock in a
  // test moves without waking anybody.
  rt::Clock::duration wait_slice = kLogFlushInterval;
  // Dates the file's name.
  std::function<std::uint64_t()> wall_millis;
  // Runs on the writer thread before it takes each message: a test holds the writer.
  std::function<void()> before_take;
};

class DurableLogStore {
 public:
  // Makes the folder (0700), opens the run's file for appending (0600) and starts the
  // writer thread.
  static tl::expected<std::unique_ptr<DurableLogStore>, LogFileError> open(
      std::string_view name, const std::filesystem::path& folder, DurableLogOptions options = {});
  // Closes the queue: the writer writes what is left, forces it and ends.
  ~DurableLogStore();
  DurableLogStore(const DurableLogStore&) = delete;
  DurableLogStore& operator=(const DurableLogStore&) = delete;

  // Queues a copy of an INFO, WARN or ERROR record; drops and counts it when the queue
  // is full. Never blocks.
  void send(const log::DiagRecord& record);
  // Returns once everything queued before the call is written and forced to disk.
  void flush();

  const std::filesystem::path& folder() const;
  const std::filesystem::path& file() const;
  std::uint64_t dropped() const;

  struct Writer;

 private:
  explicit DurableLogStore(std::shared_ptr<Writer> writer);
  std::shared_ptr<Writer> writer_;
};

// Whether a process still writes the file with this pid and start stamp: it runs, and it
// started no later than the stamp (a pid reused since then started after it).
bool log_writer_is_live(pid_t pid, std::uint64_t stamp_ms);

bool remove_log_file(const std::filesystem::path& file);

struct TrimRules {
  std::chrono::milliseconds max_age = kLogMaxAge;
  std::uint64_t max_total = kLogMaxTotalBytes;
  std::uint64_t now_ms = 0;
  // Files of this process and of running ones are never deleted; they still count
  // toward the size bound, so the dead files go first.
  pid_t own_pid = 0;
  std::function<bool(pid_t pid, std::uint64_t stamp_ms)> is_live = log_writer_is_live;
  // Deletes one file; false when it could not.
  std::function<bool(const std::filesystem::path& file)> remove = remove_log_file;
};

// Deletes the candidates (".jsonl" whose stem ends in a decimal stamp after its last
// "-") older than the age bound, then the oldest while the folder is over the size
// bound. Other files are never touched; failures are ignored.
void trim_log_dir(const std::filesystem::path& folder, const TrimRules& rules);

// The records of every ".jsonl" file of `folder` dated `since_ms` or later, ordered by
// (ts_millis, mono_micros), stable. Unparsable lines are counted per file and reported
// in one WARN; a file's reading ends at a read error or text that is not UTF-8.
std::vector<log::DiagRecord> read_log_file(const std::filesystem::path& folder,
                                           std::uint64_t since_ms);

// The program's store. The start makes it once (a failure is a WARN, and the program
// runs without it), hands it the buffer's records captured so far, trims the folder,
// starts the hourly trimmer and says "durable log store started".
void start_durable_log_store(std::string_view name, const std::filesystem::path& data_dir);
// What both programs do once their console is set up: the capture sink (its own filter,
// not the console's) feeds the record buffer, then the program's store starts.
void start_program_logs(std::string_view name, const std::filesystem::path& data_dir);
void durable_log_send(const log::DiagRecord& record);
void durable_log_flush();
std::optional<std::filesystem::path> durable_log_dir();
std::uint64_t durable_log_dropped_count();
std::vector<log::DiagRecord> read_durable_logs(std::uint64_t since_ms);

}  // namespace orb::telemetry
