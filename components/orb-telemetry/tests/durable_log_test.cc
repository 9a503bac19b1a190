// The durable log store against real files in a temporary folder: when lines reach the
// disk (an INFO within the flush interval, a WARN at once, everything after a flush),
// what a held writer drops, the reader's table of lines, and the trimmer's table of
// names, stamps, sizes and files it must keep.
#include "orb/telemetry/durable_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "orb/log/capture_sink.h"
#include "support/temp_dir.h"
#include "test_records.h"

namespace orb::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

log::DiagRecord record(std::string level, std::string message, std::uint64_t ts = 1000,
                       std::uint64_t mono = 0) {
  return service_record(std::move(level), std::move(message), ts, mono);
}

// A missing or empty file gives no lines. A last line without a line end still counts as one, so a
// half-written record would show up here.
std::vector<std::string> file_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Waits, on real time but for an event, until `done` holds; false after a minute.
template <class Condition>
bool eventually(Condition done) {
  // The sleeps add up to at least 60 s. The condition is asked again on return, so one that comes
  // true during the last sleep still counts, and one that holds must stay true when asked twice.
  for (int i = 0; i < 60'000 && !done(); ++i)
    std::this_thread::sleep_for(1ms);
  return done();
}

// Holds the writer before it takes each message, and counts how often it came there.
struct WriterGate {
  // Guards both counters. The writer's thread raises arrivals and the test's thread sets allowed;
  // each wakes the other through the one condition variable.
  std::mutex mutex;
  std::condition_variable changed;
  int arrivals = 0;
  int allowed = 0;

  // Arrival n passes once allowed is at least n: after allow(1) the first call returns and the
  // second waits. The count is raised before the wait, so a test can see that the writer has come
  // while it is still held.
  void before_take() {
    std::unique_lock lock(mutex);
    ++arrivals;
    changed.notify_all();
    changed.wait(lock, [&] { return arrivals <= allowed; });
  }
  // Has no timeout: if the writer never comes this often, the test hangs here instead of failing.
  void wait_for_arrivals(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return arrivals >= count; });
  }
  // Sets the total number of arrivals let through since the start, not a number of further ones,
  // so letting a second message pass takes allow(2).
  void allow(int count) {
    std::lock_guard lock(mutex);
    allowed = count;
    changed.notify_all();
  }
};

// Members are destroyed in reverse order, so the store goes first and its folder last. The gate is
// shared with the hook given to the store, which may call it until the store is gone.
struct StoreRig {
  test::TempDir dir{"logstore"};
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<WriterGate> gate = std::make_shared<WriterGate>();
  std::unique_ptr<DurableLogStore> store;

  explicit StoreRig(bool gated) {
    DurableLogOptions options;
    options.clock = clock;
    options.wait_slice = 1ms;
    // A fixed wall time makes the stamp in the file name predictable.
    options.wall_millis = [] { return std::uint64_t{1'700'000'000'000}; };
    if (gated) options.before_take = [gate = gate] { gate->before_take(); };
    // Set before the store is opened, so an ungated writer is not held even once. 1 << 30 stands
    // for no limit, far above the number of messages a test sends.
    gate->allow(gated ? 0 : 1 << 30);
    auto opened = DurableLogStore::open("orb-daemon", dir / "logs", std::move(options));
    EXPECT_TRUE(opened) << opened.error().display();
    store = std::move(*opened);
  }
  // Runs before the members are destroyed, so a writer still held at the gate is let go before the
  // store is torn down. Without it a gated test could hang on its way out.
  ~StoreRig() { gate->allow(1 << 30); }
};

TEST(DurableLogStore, NamesItsFileByProgramPidAndStartAndKeepsItPrivate) {
  StoreRig rig(false);
  EXPECT_EQ(rig.store->file().filename(),
            "orb-daemon-" + std::to_string(::getpid()) + "-1700000000000.jsonl");
  struct stat folder{}, file{};
  ASSERT_EQ(::stat(rig.store->folder().c_str(), &folder), 0);
  ASSERT_EQ(::stat(rig.store->file().c_str(), &file), 0);
  // The mask strips the file type bits, leaving the permissions: the owner alone may enter the
  // folder and read or write the file.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
}

// The writer handles one message at a time: when it comes to take the second, the
// first is done with, so the file shows what that first one left on disk.
TEST(DurableLogStore, AnInfoWaitsForTheIntervalAndAWarnIsWrittenAtOnce) {
  struct Case {
    std::string level;
    bool at_once;
  };
  for (const auto& c : {Case{"INFO", false}, Case{"WARN", true}, Case{"ERROR", true}}) {
    SCOPED_TRACE(c.level);
    // Each level gets its own store, file and gate, so arrivals count from zero again.
    StoreRig rig(true);
    rig.store->send(record(c.level, "first"));
    rig.store->send(record("INFO", "second"));
    rig.gate->allow(1);
    rig.gate->wait_for_arrivals(2);
    EXPECT_EQ(file_lines(rig.store->file()).size(), c.at_once ? 1u : 0u);
    // Lets the second record through. It may be taken before or after the clock moves, so the
    // check that both lines are there polls instead of reading once.
    rig.gate->allow(2);
    if (!c.at_once) {
      rig.clock->advance(kLogFlushInterval);
      EXPECT_TRUE(eventually([&] { return file_lines(rig.store->file()).size() == 2; }));
    }
  }
}

TEST(DurableLogStore, AfterAFlushEverythingSentIsOnDiskAndOnlyInfoAndAbove) {
  StoreRig rig(false);
  for (const char* level : {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "INFO"})
    rig.store->send(record(level, level));
  // The file is read straight after this without polling, so flush must not return before the
  // earlier records are written.
  rig.store->flush();
  const auto lines = file_lines(rig.store->file());
  std::vector<std::string> levels;
  for (const auto& line : lines) {
    // Parsing with the reader's own function also proves that each line is a whole record. TRACE
    // and DEBUG leave no line, and the other four keep the order of sending.
    auto read = diag_record_from_line(line);
    ASSERT_TRUE(read) << line;
    levels.push_back(read->level);
  }
  EXPECT_EQ(levels, (std::vector<std::string>{"INFO", "WARN", "ERROR", "INFO"}));
}

TEST(DurableLogStore, AHeldWriterDropsTheRecordPastTheQueueAndCountsIt) {
  StoreRig rig(true);
  rig.store->send(record("INFO", "0"));
  rig.gate->wait_for_arrivals(1);  // held with the first still queued
  // Starts at 1 because record 0 is still in the queue: with these the queue holds exactly
  // kLogQueueCapacity records, and none has been dropped yet.
  for (std::size_t i = 1; i < kLogQueueCapacity; ++i)
    rig.store->send(record("INFO", std::to_string(i)));
  EXPECT_EQ(rig.store->dropped(), 0u);
  rig.store->send(record("INFO", "one too many"));
  EXPECT_EQ(rig.store->dropped(), 1u);
  // The gate must open before the flush, which needs the writer to work off the queue. The file
  // then has one line for each queued record and none for the dropped one.
  rig.gate->allow(1 << 30);
  rig.store->flush();
  EXPECT_EQ(file_lines(rig.store->file()).size(), kLogQueueCapacity);
}

TEST(DurableLogStore, AFolderThatCannotBeMadeIsAnIoError) {
  test::TempDir dir{"logstore"};
  // The stream is a temporary, closed at the end of this statement, so a plain file already has
  // the folder's name when open is called.
  std::ofstream(dir / "logs") << "not a folder";
  auto opened = DurableLogStore::open("orb-daemon", dir / "logs");
  ASSERT_FALSE(opened);
  // rfind with start position 0 can match only at the beginning, so this checks the prefix and
  // leaves the system's own wording open.
  EXPECT_EQ(opened.error().display().rfind("log file I/O error: ", 0), 0u)
      << opened.error().display();
}

TEST(DiagRecordJson, TheLineFormAndTheTextLine) {
  auto r = record("WARN", "unparsable lines", 17, 3);
  r.target = "diag_logfile";
  // The second value holds a quote and a line end to show the two forms apart: JSON escapes both,
  // while the text line writes them raw. The line end closing the expected text is therefore the
  // value's own, not one added by the function.
  r.fields = {{"skipped", "2"}, {"quote", "a\"b\n"}};
  const auto line = diag_record_json(r);
  EXPECT_EQ(line,
            R"({"ts_millis":17,"mono_micros":3,"level":"WARN","target":"diag_logfile",)"
            R"("message":"unparsable lines","fields":[["skipped","2"],["quote","a\"b\n"]],)"
            R"("source":"core"})");
  // The record survives the way to a line and back with each compared field equal.
  EXPECT_EQ(diag_record_from_line(line), r);
  EXPECT_EQ(diag_record_text_line(r), "17 WARN diag_logfile: unparsable lines skipped=2 quote=a\"b\n");
}

// One file of mixed lines: which become records, which count as unparsable, and how
// the reader orders what it kept.
TEST(ReadLogFile, KeepsTheRecordsOfEachLineAndCountsTheRest) {
  test::TempDir dir{"logread"};
  // Keys in another order and an unknown key do not spoil an object line. The array form below has
  // no keys and goes by position: ts_millis, mono_micros, level, target, message, fields, source.
  const std::string good_object =
      R"({"source":"core","ts_millis":20,"mono_micros":2,"level":"INFO","target":"t",)"
      R"("message":"object","fields":[],"unknown":[1,2]})";
  const std::string good_array = R"([20,1,"INFO","t","array",[["k","v"]],"core"])";
  // False marks the lines that count as unparsable, five in all. Blank lines are skipped without
  // counting, and the record with stamp 3 parses well but is older than the limit of 10 used
  // below.
  const std::vector<std::pair<std::string, bool>> lines = {
      {"{}", false},
      {R"({"ts_millis":5,"mono_micros":0,"level":"INFO","target":"t","mess)", false},
      {"", true},
      {"   ", true},
      {good_object, true},
      {good_array, true},
      {R"({"ts_millis":1,"mono_micros":0,"level":"INFO","target":"t","message":"m","fields":[]})",
       false},  // no source
      {R"({"ts_millis":-1,"mono_micros":0,"level":"INFO","target":"t","message":"m","fields":[],"source":"core"})",
       false},
      {R"({"ts_millis":1.5,"mono_micros":0,"level":"INFO","target":"t","message":"m","fields":[],"source":"core"})",
       false},
      {R"({"ts_millis":3,"mono_micros":0,"level":"INFO","target":"t","message":"too old","fields":[],"source":"core"})",
       true},
  };
  {
    std::ofstream out(dir / "orb-daemon-1-1.jsonl");
    for (const auto& [line, valid] : lines)
      out << line << '\n';
    // A last line without a line end is still read. The enclosing block closes the stream, so the
    // whole text is on disk before the reader starts.
    out << R"([30,0,"INFO","t","no line end",[],"core"])";
  }
  // Holds a good record under another extension; if the reader took this file too, "array" would
  // appear twice.
  std::ofstream(dir / "other.json") << good_array << '\n';

  log::ScopedCapture capture;
  const auto kept = read_log_file(dir.path(), 10);
  std::vector<std::string> order;
  for (const auto& r : kept)
    order.push_back(r.message);
  // Equal ts_millis ordered by mono_micros; the record before since_ms left out.
  EXPECT_EQ(order, (std::vector<std::string>{"array", "object", "no line end"}));
  const auto warnings =
      capture.find("unparsable lines in a diagnostic log file (expected after a crash)");
  ASSERT_EQ(warnings.size(), 1u);
  ASSERT_EQ(warnings[0].fields.size(), 1u);
  EXPECT_EQ(warnings[0].fields[0].first, "skipped");
  EXPECT_EQ(warnings[0].fields[0].second, "5");
}

// The bytes ff fe cannot occur in UTF-8. Reading of the first file stops there, so its later good
// line is lost, while the line before it and the second file are kept.
TEST(ReadLogFile, TextThatIsNotUtf8EndsThatFileOnly) {
  test::TempDir dir{"logread"};
  std::ofstream(dir / "a-1-1.jsonl") << R"([1,0,"INFO","t","before",[],"core"])" << '\n'
                                     << "\xff\xfe\n"
                                     << R"([2,0,"INFO","t","after",[],"core"])" << '\n';
  std::ofstream(dir / "b-1-1.jsonl") << R"([3,0,"INFO","t","other file",[],"core"])" << '\n';
  std::vector<std::string> order;
  for (const auto& r : read_log_file(dir.path(), 0))
    order.push_back(r.message);
  EXPECT_EQ(order, (std::vector<std::string>{"before", "other file"}));
}

// The trimmer's table: names it may touch, the age cutoff, the size budget, deletions
// that fail, and the files of this process and of running ones.
TEST(TrimLogDir, DeletesOnlyOldOrExcessCandidatesAndKeepsLiveFiles) {
  struct File {
    std::string name;
    std::size_t size;
  };
  // failing names the files whose deletion is made to fail, and left is what the folder must hold
  // afterwards.
  struct Case {
    std::string what;
    std::vector<File> files;
    std::uint64_t now_ms;
    std::uint64_t max_total;
    std::set<std::string> failing;
    std::set<std::string> left;
  };
  const std::uint64_t day = 86'400'000;
  // The stamp is the number after the last dash, and a file goes by age when its stamp is below
  // now minus one day. With now at 1000 + day the cutoff is 1000, so stamp 1000 stays. In the
  // failing case the total stays 150 after x-1 fails, then removing x-2 brings it to the budget of
  // 100. In the last case the cutoff is 4, so all three are old, yet just process 9's file goes
  // and 120 bytes stay over the budget.
  const std::vector<Case> cases = {
      {"a stem without a dash is a stamp", {{"12345.jsonl", 1}}, 12345 + day + 1, 100, {}, {}},
      {"a stem whose last part is no number is never trimmed",
       {{"a-b.jsonl", 1}, {"a-1.json", 1}}, 10 * day, 0, {}, {"a-b.jsonl", "a-1.json"}},
      {"a leading plus is a number", {{"x-+5.jsonl", 1}}, 5 + day + 1, 100, {}, {}},
      {"a stamp that overflows is never trimmed",
       {{"x-99999999999999999999.jsonl", 1}}, 10 * day, 0, {}, {"x-99999999999999999999.jsonl"}},
      {"a stamp equal to the cutoff is kept", {{"x-1000.jsonl", 1}}, 1000 + day, 100, {},
       {"x-1000.jsonl"}},
      {"at the budget nothing more goes",
       {{"x-1.jsonl", 40}, {"x-2.jsonl", 60}}, 3, 100, {}, {"x-1.jsonl", "x-2.jsonl"}},
      {"one byte over the oldest goes",
       {{"x-1.jsonl", 41}, {"x-2.jsonl", 60}}, 3, 100, {}, {"x-2.jsonl"}},
      {"a failing deletion leaves the total and the next goes",
       {{"x-1.jsonl", 50}, {"x-2.jsonl", 50}, {"x-3.jsonl", 50}}, 4, 100, {"x-1.jsonl"},
       {"x-1.jsonl", "x-3.jsonl"}},
      {"own and running processes' files stay but count, so dead ones go first",
       {{"orb-daemon-7-1.jsonl", 60}, {"veltrino-cli-8-2.jsonl", 60}, {"orb-daemon-9-3.jsonl", 60}},
       4 + day, 100, {}, {"orb-daemon-7-1.jsonl", "veltrino-cli-8-2.jsonl"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir{"logtrim"};
    for (const auto& file : c.files)
      std::ofstream(dir / file.name) << std::string(file.size, 'x');
    TrimRules rules;
    rules.now_ms = c.now_ms;
    rules.max_total = c.max_total;
    // Process 7 plays this process and 8 another running one; any other id in a file name counts
    // as dead.
    rules.own_pid = 7;
    rules.is_live = [](pid_t pid, std::uint64_t) { return pid == 8; };
    // Returning false without touching the file plays a failed deletion. Other files are really
    // removed, so the folder listing shows what the trimmer did.
    rules.remove = [&](const fs::path& file) {
      if (c.failing.contains(file.filename().string())) return false;
      return remove_log_file(file);
    };
    trim_log_dir(dir.path(), rules);
    const auto names = dir.entry_names();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.left);
  }
}

TEST(LogWriterIsLive, ThisProcessIsLiveForItsOwnStampButNotForOneBeforeItStarted) {
  const auto now = log::now_unix_millis();
  EXPECT_TRUE(log_writer_is_live(::getpid(), now));
  // Process ids are reused, so an id alone proves nothing: a stamp from before this process
  // started must belong to an earlier process with the same id.
  EXPECT_FALSE(log_writer_is_live(::getpid(), 1));
}

// The program's store is set once: a second start opens no second file, and what the
// buffer captured before the start reaches the file.
TEST(StartDurableLogStore, ASecondStartOpensNoSecondFile) {
  test::TempDir dir{"logstart"};
  log::ScopedCapture capture;
  start_durable_log_store("orb-daemon", dir.path());
  start_durable_log_store("orb-daemon", dir.path());
  EXPECT_EQ((dir / "logs").string(), durable_log_dir()->string());
  const auto started = capture.find("durable log store started");
  // Both calls log the start message, so the message count cannot show whether a second file was
  // opened; the files are counted for that.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].fields[0].second, (dir / "logs").string());
  // The store puts its own "logs" folder under the given one and leaves nothing else beside it.
  EXPECT_EQ(dir.entry_names(), std::vector<std::string>{"logs"});
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir / "logs")) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace orb::telemetry
