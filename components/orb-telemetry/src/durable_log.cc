/*
 * Keeps diagnostic records as JSON lines in one file per opened store, trims old files and reads
 * them back. Callers put records on a bounded queue under a mutex; a single writer thread takes
 * them off, gathers the encoded lines in memory, and writes and syncs them on a timer, at once for
 * warnings and errors, or when a flush asks. Trimming relies on the process id and start time
 * built into the file names. The durable_log_ functions go through one process-wide store pointer
 * and do nothing, or return empty results, until start_durable_log_store has set it.
 */
#include "orb/telemetry/durable_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "orb/log/diag_capture.h"
#include "orb/log/log.h"
#include "orb/proto/private_folders.h"
#include "orb/proto/process_info.h"
#include "orb/proto/record_encode.h"
#include "orb/proto/record_reader.h"
#include "orb/proto/unicode_whitespace.h"
#include "orb/proto/unique_fd.h"
#include "orb/proto/utf8.h"
#include "orb/telemetry/record_buffer.h"
#include "orb/telemetry/crash/crash_capture.h"

namespace orb::telemetry {

namespace fs = std::filesystem;

std::string LogFileError::display() const { return "log file I/O error: " + error.message(); }

std::string diag_record_json(const log::DiagRecord& record) {
  return proto::encode_to_string(record);
}

std::optional<log::DiagRecord> diag_record_from_line(std::string_view line) {
  auto record = proto::record_from_whole_text<log::DiagRecord>(line);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Gives the readable form used in failure report excerpts, not the form on disk: time 1700, level
// WARN, target net, message "lost" and a field peer=a become "1700 WARN net: lost peer=a". Values
// are not quoted or escaped, so the text cannot be parsed back reliably.
std::string diag_record_text_line(const log::DiagRecord& record) {
  std::string line = fmt::format("{} {} {}: {}", record.ts_millis, record.level, record.target,
                                 record.message);
  for (const auto& [name, value] : record.fields)
    line += fmt::format(" {}={}", name, value);
  return line;
}

// For example "app-4242-1700000000000.jsonl". trim_log_dir takes the stamp and pid back out of
// this name, reading from the right, so the name part may contain dashes of its own but the order
// of the last two parts must not change.
std::string log_file_name(std::string_view name, pid_t pid, std::uint64_t start_ms) {
  return fmt::format("{}-{}-{}.{}", name, pid, start_ms, "jsonl");
}

// ---- the writer ----------------------------------------------------------------------

namespace {

using Ack = std::shared_ptr<std::promise<void>>;
using Message = std::variant<log::DiagRecord, Ack>;

// The match is exact: a level such as "warn" or "DEBUG" is left out by send() and does not count
// as dropped.
bool kept_on_disk(std::string_view level) {
  return level == "INFO" || level == "WARN" || level == "ERROR";
}

bool forced_at_once(std::string_view level) { return level == "WARN" || level == "ERROR"; }

void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace

// State shared between the callers and the one writer thread. The mutex guards the queue and the
// closed flag; the paths, descriptor and options are set before the thread starts and are read
// without it.
struct DurableLogStore::Writer {
  fs::path folder;
  fs::path file;
  proto::UniqueFd fd;
  DurableLogOptions options;

  std::mutex mutex;
  std::condition_variable arrived;
  // Signalled after each message taken off the queue. Only flush() waits on it, since send() drops
  // a record rather than wait.
  std::condition_variable room;
  std::deque<Message> queue;
  bool closed = false;
  std::atomic<std::uint64_t> dropped{0};
  std::thread thread;

  // Encoded lines not yet written. Only the writer thread touches it, so it needs no lock.
  std::string pending;

  // Writes the pending lines and forces them to disk. A failure loses them, unreported;
  // later lines are written as usual.
  void write_out() {
    if (pending.empty()) return;
    // write() may accept only part of the data, so the view shrinks by what was taken and the rest
    // is tried again; an interrupted call is simply repeated.
    std::string_view left = pending;
    while (!left.empty()) {
      const auto written = ::write(fd.get(), left.data(), left.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(written));
    }
    ::fdatasync(fd.get());
    pending.clear();
  }

  // Each pass either handles one message or, with the queue empty, writes out what is pending
  // because the flush interval has passed or the store is closing.
  void run() {
    name_this_thread("orb-logfile");
    const auto& clock = *options.clock;
    auto last_flush = clock.now();
    while (true) {
      std::unique_lock lock(mutex);
      const auto due = last_flush + kLogFlushInterval;
      while (queue.empty() && !closed) {
        const auto now = clock.now();
        if (now >= due) break;
        // Sleeps in slices no longer than wait_slice and then reads the clock again, so a clock
        // that does not move with real time is still noticed. The outer loop condition also covers
        // spurious wakeups.
        arrived.wait_for(lock, std::min<rt::Clock::duration>(due - now, options.wait_slice));
      }
      if (queue.empty()) {
        // This branch is reached only with an empty queue, so closing never cuts off messages
        // already queued: they are handled first, then the last pending lines are written and the
        // thread ends.
        const bool ending = closed;
        lock.unlock();
        write_out();
        last_flush = clock.now();
        if (ending) return;
        continue;
      }
      // The hook runs unlocked so that it may itself call send(). The queue cannot become empty
      // meanwhile, because this thread is the only one that takes from it.
      if (options.before_take) {
        lock.unlock();
        options.before_take();
        lock.lock();
      }
      // The message is moved out and the lock released before encoding and disk work, so senders
      // do not wait for the disk.
      Message message = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      room.notify_one();

      if (auto* record = std::get_if<log::DiagRecord>(&message)) {
        pending += diag_record_json(*record);
        pending += '\n';
        // The interval is checked here too, because a queue that is never empty would keep the
        // loop away from the idle branch above.
        if (forced_at_once(record->level) || clock.now() - last_flush >= kLogFlushInterval) {
          write_out();
          last_flush = clock.now();
        }
      } else {
        // The queue is first in, first out, so the records queued ahead of this request are
        // already in pending or on their way to disk. The promise is fulfilled only after the
        // write attempt; it does not report whether that succeeded.
        write_out();
        last_flush = clock.now();
        std::get<Ack>(message)->set_value();
      }
    }
  }
};

// Prepares the folder, the file and then the thread, and returns the first failure as an error
// code instead of throwing it. Missing clocks in the options are replaced with the real ones.
tl::expected<std::unique_ptr<DurableLogStore>, LogFileError> DurableLogStore::open(
    std::string_view name, const fs::path& folder, DurableLogOptions options) {
  if (!options.clock) options.clock = std::make_shared<rt::SteadyClock>();
  if (!options.wall_millis) options.wall_millis = log::now_unix_millis;
  if (const int failure = proto::make_private_folders(folder); failure != 0) {
    return tl::make_unexpected(LogFileError{std::error_code(failure, std::generic_category())});
  }
  auto writer = std::make_shared<Writer>();
  writer->folder = folder;
  writer->file = folder / log_file_name(name, ::getpid(), options.wall_millis());
  // Append mode puts each write at the end of the file, and mode 0600 keeps other users from
  // reading it.
  writer->fd = proto::UniqueFd(
      ::open(writer->file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!writer->fd) {
    return tl::make_unexpected(LogFileError{std::error_code(errno, std::generic_category())});
  }
  // Must come before the thread starts, because run() reads the options without a lock, and after
  // wall_millis has been used for the file name.
  writer->options = std::move(options);
  try {
    writer->thread = std::thread([raw = writer.get()] {
      crash_capture_thread_stack();
      raw->run();
    });
  } catch (const std::system_error& failure) {
    return tl::make_unexpected(LogFileError{failure.code()});
  }
  return std::unique_ptr<DurableLogStore>(new DurableLogStore(std::move(writer)));
}

DurableLogStore::DurableLogStore(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}

// Blocks until the writer has drained the queue and written the rest. The join is required: the
// thread holds a raw pointer to the Writer, and destroying a joinable std::thread ends the
// program.
DurableLogStore::~DurableLogStore() {
  {
    std::lock_guard lock(writer_->mutex);
    writer_->closed = true;
  }
  writer_->arrived.notify_one();
  writer_->thread.join();
}

// Never waits for room: when the queue is full or the store is closed, the record is dropped and
// counted, so logging cannot stall its caller on a slow disk.
void DurableLogStore::send(const log::DiagRecord& record) {
  if (!kept_on_disk(record.level)) return;
  // A line that is not forced out at once waits for the next flush anyway: the writer
  // takes it when it next looks, and is woken only once the queue fills up, so a busy
  // caller does not wake it once per line.
  bool wake = forced_at_once(record.level);
  {
    std::lock_guard lock(writer_->mutex);
    if (writer_->closed || writer_->queue.size() >= kLogQueueCapacity) {
      writer_->dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    writer_->queue.emplace_back(record);
    wake = wake || writer_->queue.size() >= kLogQueueCapacity / 4;
  }
  if (wake) writer_->arrived.notify_one();
}

// Queues a promise behind the records already sent and waits until the writer reaches it. It must
// not be called from the writer thread, for instance in the before_take hook, which would then
// wait for itself.
void DurableLogStore::flush() {
  auto ack = std::make_shared<std::promise<void>>();
  auto done = ack->get_future();
  {
    std::unique_lock lock(writer_->mutex);
    // Unlike a record, a flush request is not dropped when the queue is full; it waits for a free
    // place.
    writer_->room.wait(lock, [&] {
      return writer_->closed || writer_->queue.size() < kLogQueueCapacity;
    });
    if (writer_->closed) return;
    writer_->queue.emplace_back(std::move(ack));
  }
  writer_->arrived.notify_one();
  done.wait();
}

const fs::path& DurableLogStore::folder() const { return writer_->folder; }
const fs::path& DurableLogStore::file() const { return writer_->file; }
std::uint64_t DurableLogStore::dropped() const {
  return writer_->dropped.load(std::memory_order_relaxed);
}

// ---- trimming ------------------------------------------------------------------------

namespace {

// Digits with an optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_stamp(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars stops at the first character that is not a digit, so the end check rejects text
  // such as "17x", while the error check catches values too large for 64 bits.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The pid of "{name}-{pid}-{stamp}", if the part before the stamp ends in one.
std::optional<pid_t> pid_of_stem(std::string_view stem) {
  // With "app-4242-1700" the last dash cuts off the stamp, leaving "app-4242", and the next one
  // gives 4242. A stem with a single dash has no pid and yields nothing.
  const auto last = stem.rfind('-');
  if (last == std::string_view::npos) return std::nullopt;
  stem = stem.substr(0, last);
  const auto before = stem.rfind('-');
  if (before == std::string_view::npos) return std::nullopt;
  const auto digits = stem.substr(before + 1);
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

struct TrimCandidate {
  std::uint64_t stamp = 0;
  std::uint64_t size = 0;
  fs::path path;
  bool kept = false;  // this process's file or a running one's
};

}  // namespace

// Tells the file's writer from a later process that was given the same pid. A writer starts before
// it names its file: with stamp 5000, a process started at 4800 may be the writer, one started at
// 9000 cannot be.
bool log_writer_is_live(pid_t pid, std::uint64_t stamp_ms) {
  const auto started = proto::process_start_time(pid);
  if (!started || *started < proto::kUnixEpochAs1601Ticks) return false;
  // The start time is in 100-nanosecond ticks since 1601, so the offset to 1970 is taken off first
  // and 10,000 ticks make one millisecond. The check above keeps the unsigned subtraction from
  // wrapping.
  const std::uint64_t started_ms = (*started - proto::kUnixEpochAs1601Ticks) / 10'000;
  return started_ms <= stamp_ms;
}

bool remove_log_file(const fs::path& file) {
  std::error_code error;
  return fs::remove(file, error) && !error;
}

// Removes first by age and then by total size, oldest first. Files are collected before the first
// removal, so the folder does not change under its own iteration. Files without a readable stamp
// or size are left alone.
void trim_log_dir(const fs::path& folder, const TrimRules& rules) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return;
  std::vector<TrimCandidate> candidates;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const auto& path = it->path();
    if (path.extension() != ".jsonl") continue;
    const std::string stem = path.stem().string();
    if (!proto::utf8_is_valid(stem)) continue;
    const auto dash = stem.rfind('-');
    // A stem without a dash is tried as a stamp as a whole, so "1700.jsonl" is a candidate, though
    // one without a pid.
    const auto stamp = parse_stamp(dash == std::string::npos ? std::string_view(stem)
                                                             : std::string_view(stem).substr(dash + 1));
    if (!stamp) continue;
    std::error_code size_error;
    const auto size = it->file_size(size_error);
    if (size_error) continue;
    TrimCandidate candidate{*stamp, size, path, false};
    if (const auto pid = pid_of_stem(stem)) {
      // Files of this process or of a live writer are never removed, since the writer would go on
      // appending to a file that no longer has a name.
      candidate.kept = *pid == rules.own_pid || (rules.is_live && rules.is_live(*pid, *stamp));
    }
    candidates.push_back(std::move(candidate));
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.stamp < b.stamp; });

  const auto age = static_cast<std::uint64_t>(rules.max_age.count());
  // Clamped to 0 when the age exceeds the current time, because the unsigned subtraction would
  // wrap to a huge cutoff and make every file look old.
  const std::uint64_t cutoff = rules.now_ms > age ? rules.now_ms - age : 0;
  std::vector<TrimCandidate> left;
  for (auto& candidate : candidates) {
    if (candidate.stamp < cutoff && !candidate.kept) {
      rules.remove(candidate.path);
      continue;
    }
    left.push_back(std::move(candidate));
  }
  std::uint64_t total = 0;
  for (const auto& candidate : left)
    total += candidate.size;
  // Kept files count towards the total but are passed over. With sizes 40, 50 and 30 and a limit
  // of 100, the total is 120; removing the oldest leaves 80 and the loop stops. A failed removal
  // leaves the total as it was, so the next file is tried.
  for (const auto& candidate : left) {
    if (total <= rules.max_total) break;
    if (candidate.kept) continue;
    if (rules.remove(candidate.path)) total = total > candidate.size ? total - candidate.size : 0;
  }
}

// ---- reading -------------------------------------------------------------------------

namespace {

// Reads one file through an 8 KiB buffer; returns the count of unparsable lines.
std::uint64_t read_one_file(const fs::path& path, std::uint64_t since_ms,
                            std::vector<log::DiagRecord>& kept) {
  proto::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  std::uint64_t skipped = 0;
  std::string line;
  char buffer[8192];
  // Returns false only for invalid UTF-8, which ends the reading of this file; records found
  // before it are kept. Blank lines are passed over without being counted.
  const auto take = [&](std::string_view text) -> bool {
    if (!proto::utf8_is_valid(text)) return false;
    if (proto::trim_unicode_whitespace(text).empty()) return true;
    auto record = diag_record_from_line(text);
    if (!record) {
      ++skipped;
    } else if (record->ts_millis >= since_ms) {
      kept.push_back(std::move(*record));
    }
    return true;
  };
  while (true) {
    const auto got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const auto end = chunk.find('\n');
      if (end == std::string_view::npos) {
        // No newline in the rest of this chunk: the partial line is carried over and completed by
        // the next read.
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, end));
      chunk.remove_prefix(end + 1);
      if (!take(line)) return skipped;
      line.clear();
    }
  }
  // A last line without a newline is still tried, since it may be a whole record; a torn one is
  // counted as unparsable.
  if (!line.empty()) take(line);
  return skipped;
}

}  // namespace

// Reads all .jsonl files in the folder, not just one, and returns their records from since_ms
// onwards in time order.
std::vector<log::DiagRecord> read_log_file(const fs::path& folder, std::uint64_t since_ms) {
  std::vector<log::DiagRecord> kept;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return kept;
  std::vector<fs::path> files;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->path().extension() == ".jsonl") files.push_back(it->path());
  }
  for (const auto& file : files) {
    if (const auto skipped = read_one_file(file, since_ms, kept); skipped > 0) {
      log::warn(kLogTarget, "unparsable lines in a diagnostic log file (expected after a crash)",
                {{"skipped", skipped}});
    }
  }
  // Directory order is unspecified, so the merged records are sorted by wall time. mono_micros
  // breaks ties; it counts from a starting point in each process, so it orders records within one
  // process only.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return std::tie(a.ts_millis, a.mono_micros) < std::tie(b.ts_millis, b.mono_micros);
  });
  return kept;
}

// ---- the program's store -------------------------------------------------------------

namespace {

// Set once, never destroyed: its writer outlives every thread that logs.
std::atomic<DurableLogStore*> g_store{nullptr};

TrimRules program_trim_rules() {
  TrimRules rules;
  rules.now_ms = log::now_unix_millis();
  rules.own_pid = ::getpid();
  return rules;
}

void start_trimmer_once(fs::path folder) {
  static std::once_flag started;
  std::call_once(started, [&] {
    try {
      std::thread([folder = std::move(folder)] {
        name_this_thread("orb-logtrim");
        crash_capture_thread_stack();
        while (true) {
          std::this_thread::sleep_for(kLogTrimPeriod);
          trim_log_dir(folder, program_trim_rules());
        }
      }).detach();
    } catch (const std::system_error&) {
      // Runs without the hourly trim; the next start trims again.
    }
  });
}

}  // namespace

// May be called again: an existing store is kept, and the trimmer thread is started at most once.
// If opening fails, it returns before trimming, and records stay only in the memory buffer.
void start_durable_log_store(std::string_view name, const fs::path& data_dir) {
  const fs::path folder = data_dir / kLogFolderName;
  if (g_store.load() == nullptr) {
    auto opened = DurableLogStore::open(name, folder);
    if (!opened) {
      log::warn(kLogTarget, "could not start the durable log store",
                {{"error", opened.error().display()}});
      return;
    }
    DurableLogStore* expected = nullptr;
    // If two threads open a store at once, only one is published. The loser still owns its store
    // through the unique_ptr, which closes it and joins its thread; the winner releases ownership
    // for good.
    if (g_store.compare_exchange_strong(expected, opened->get())) {
      opened->release();
    }
  }
  // Replays what was logged before the store existed. Publishing the store first leaves no gap: a
  // later record is forwarded directly, an earlier one is in the snapshot, and one that arrives in
  // between may be written twice.
  for (const auto& record : diag_record_buffer_snapshot())
    durable_log_send(record);
  if (auto* store = g_store.load()) trim_log_dir(store->folder(), program_trim_rules());
  start_trimmer_once(folder);
  log::info(kLogTarget, "durable log store started", {{"dir", folder.string()}});
}

// The sink is added first and only once, so records logged while the store opens already land in
// the buffer and can be replayed.
void start_program_logs(std::string_view name, const fs::path& data_dir) {
  static auto capture =
      log::add_sink(std::make_shared<log::DiagCaptureLayer>(diag_record_buffer_push));
  start_durable_log_store(name, data_dir);
}

void durable_log_send(const log::DiagRecord& record) {
  if (auto* store = g_store.load(std::memory_order_acquire)) store->send(record);
}

void durable_log_flush() {
  if (auto* store = g_store.load(std::memory_order_acquire)) store->flush();
}

std::optional<fs::path> durable_log_dir() {
  if (auto* store = g_store.load(std::memory_order_acquire)) return store->folder();
  return std::nullopt;
}

std::uint64_t durable_log_dropped_count() {
  if (auto* store = g_store.load(std::memory_order_acquire)) return store->dropped();
  return 0;
}

// Sees only what has reached the files; call durable_log_flush() first to include records still
// queued or pending in the writer.
std::vector<log::DiagRecord> read_durable_logs(std::uint64_t since_ms) {
  if (auto dir = durable_log_dir()) return read_log_file(*dir, since_ms);
  return {};
}

}  // namespace orb::telemetry
