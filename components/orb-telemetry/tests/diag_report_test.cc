// The diagnostic report against a real log store in a temporary folder and a record
// buffer in front of it, both clocks in the test's hands: which records a report holds
// and in what order, what the envelope says about records it lacks, how it shrinks to
// its budget, and the upload to the account test server on loopback, opened with the
// test service's own key pair.
#include "orb/telemetry/diag_report.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "orb/log/capture_sink.h"
#include "orb/proto/base64.h"
#include "orb/telemetry/durable_log.h"
#include "orb/telemetry/record_buffer.h"
#include "support/diag_upload_opener.h"
#include "support/namespace_io_thread.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_http_routes.h"
#include "support/test_http_server.h"
#include "test_records.h"

namespace orb::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The fixed wall clock of these tests, in milliseconds.
constexpr std::uint64_t kNow = 1'750'000'000'000;

log::DiagRecord record(std::string level, std::string message, std::uint64_t ts = kNow,
                       std::uint64_t mono = 0) {
  return service_record(std::move(level), std::move(message), ts, mono);
}

// The program's arrangement in small: the buffer stamps and forwards every record to
// the store, whose file lives in a temporary folder.
struct ReportRig {
  // Declared before the store, so the folder is removed after the store has closed its file.
  test::TempDir folder{"diag-report"};
  std::unique_ptr<DurableLogStore> store;
  std::shared_ptr<rt::ManualClock> mono = std::make_shared<rt::ManualClock>();
  std::unique_ptr<DiagRecordBuffer> buffer;
  // Read by the sources at the time of the call, so a test can change it, like the count below,
  // after building the rig.
  std::uint64_t wall = kNow;
  std::uint64_t dropped = 0;

  ReportRig() {
    auto opened = DurableLogStore::open("orb-daemon", folder.path() / "logs");
    EXPECT_TRUE(opened) << opened.error().display();
    store = std::move(*opened);
    // The lambdas hold this, so a rig must stay where it was built. Forwarding uses the store
    // unchecked: after a test resets it, nothing more may be pushed.
    buffer = std::make_unique<DiagRecordBuffer>(
        [this] { return wall; }, mono, [this](const log::DiagRecord& r) { store->send(r); });
  }

  // Pushed through the buffer at the next microsecond.
  void push(log::DiagRecord r) {
    // Gives each record its own monotonic stamp, so records with equal wall times still have a
    // definite order.
    mono->advance(1us);
    buffer->push(std::move(r));
  }

  // As the program's: without a store, nothing to flush and no files.
  DiagReportSources sources() {
    // The functions refer to the rig and do not copy it; the rig has to outlive every report built
    // from them.
    return {[this] { return wall; },
            [this] {
              if (store) store->flush();
            },
            [this](std::uint64_t since) {
              return store ? read_log_file(store->folder(), since) : std::vector<log::DiagRecord>{};
            },
            [this] { return buffer->snapshot(); }, [this] { return dropped; }};
  }
};

TEST(DiagReport, EachRecordOnceFromFileBufferAndExtraInTimeOrder) {
  // Gathers one case for each source: another program's file, the store's own file, the buffer,
  // and records handed in by the caller.
  ReportRig rig;
  // An earlier run's file: one record inside the window, one a millisecond outside.
  std::ofstream(rig.store->folder() / "veltrino-cli-1-1.jsonl")
      << diag_record_json(record("INFO", "cli start", kNow - 1000, 7)) << "\n"
      << diag_record_json(record("INFO", "cli too old", kNow - kDiagReportWindowMillis - 1, 1))
      << "\n";
  // In the store's file and in the buffer too, so it would appear twice if the sources were merely
  // joined.
  rig.push(record("INFO", "b", kNow));
  rig.push(record("DEBUG", "buffer only", kNow));  // the store keeps no DEBUG
  rig.push(record("WARN", "c", kNow + 1));
  // The same instant as "b" but stamped earlier: a tie broken by mono_micros.
  auto extra_tie = record("INFO", "a", kNow, 0);
  // "c" again, differing only by level: still the same event, the file's copy stays.
  auto again = rig.buffer->snapshot().back();
  // Changed after taking the buffered copy, so time, monotonic stamp and message still match the
  // stored one.
  again.level = "ERROR";

  // The extra records are passed in the wrong order on purpose: the result must come from sorting.
  const auto records = diag_report_build({extra_tie, again}, rig.sources());
  // "a", "b" and "buffer only" share kNow and follow their monotonic stamps 0, 1 and 2; "c" is a
  // millisecond later.
  EXPECT_EQ(messages(records),
            (std::vector<std::string>{"cli start", "a", "b", "buffer only", "c"}));
  // WARN shows that the stored copy won over the caller's ERROR.
  EXPECT_EQ(records.back().level, "WARN");
  EXPECT_EQ(records.back().source, "core");
}

TEST(DiagReport, NoStoreAndAnEmptyBufferGiveAnEmptyReportWithZeroSpans) {
  ReportRig rig;
  auto sources = rig.sources();
  // Stands in for a missing store by giving no records from files; the rig's real store stays
  // open.
  sources.read_files = [](std::uint64_t) { return std::vector<log::DiagRecord>{}; };
  std::vector<std::size_t> sealed_sizes;
  auto sealed = diag_report_seal({}, std::nullopt, {}, sources, kDiagUploadBudget,
                                 [&](const DiagReport& report) -> tl::expected<Bytes, crypto::CryptoError> {
                                   sealed_sizes.push_back(report.records.size());
                                   return Bytes(10);
                                 });
  ASSERT_TRUE(sealed) << sealed.error().display();
  // Sealing still takes place, once, for a report without records.
  EXPECT_EQ(sealed_sizes, std::vector<std::size_t>{0});
  EXPECT_EQ(sealed->meta.record_count, 0u);
  // With no record to take times from, both ends of the span are zero and not the current time.
  EXPECT_EQ(sealed->meta.log_span_start_millis, 0u);
  EXPECT_EQ(sealed->meta.log_span_end_millis, 0u);
  EXPECT_EQ(sealed->meta.dropped_reason, std::nullopt);
}

// A seal whose output grows by 100 bytes a record, noting the record count of each pass.
struct CountingSeal {
  std::vector<std::size_t> passes;
  DiagSeal seal() {
    // Refers to this object, so it has to outlive the returned function.
    return [this](const DiagReport& report) -> tl::expected<Bytes, crypto::CryptoError> {
      passes.push_back(report.records.size());
      // The 10 stand for the fixed part, so even an empty report has a size: 3 records give 310
      // bytes, none give 10.
      return Bytes(100 * report.records.size() + 10);
    };
  }
};

TEST(DiagReport, ShrinksByAQuarterOfTheRecordsAtLeastOneAPassAndSaysWhy) {
  struct Case {
    std::size_t records;
    std::uint64_t writer_dropped;
    std::size_t budget;
    // The record count at each sealing, first to last; the final one is what the report ends up
    // with.
    std::vector<std::size_t> passes;
    // What the writer lost and what shrinking removed, added together.
    std::uint32_t dropped;
    std::optional<std::string> reason;
  };
  const std::optional<std::string> writer{std::string(kDroppedWriterBackpressure)};
  const std::optional<std::string> budget{std::string(kDroppedUploadBudget)};
  // For 3 records and 150 bytes the sizes are 310, 210 and 110; a quarter of 3 rounds down to 0,
  // so one record goes each time. For 100 records, 10010 is over 8000, a quarter is 25, and 7510
  // fits. When both causes apply, as in 5 + 2 = 7, the budget is the reason named.
  for (const auto& c : std::vector<Case>{
           {3, 0, 10'000, {3}, 0, std::nullopt},
           {3, 5, 10'000, {3}, 5, writer},
           {3, 0, 150, {3, 2, 1}, 2, budget},
           {3, 5, 150, {3, 2, 1}, 7, budget},
           {100, 0, 8'000, {100, 75}, 25, budget},
           // Over budget with nothing left: the last seal goes anyway.
           {2, 0, 5, {2, 1, 0}, 2, budget},
       }) {
    // A fresh rig for each case keeps earlier records out of the counts.
    ReportRig rig;
    for (std::size_t i = 0; i < c.records; ++i)
      rig.push(record("INFO", std::to_string(i)));
    rig.dropped = c.writer_dropped;
    log::ScopedCapture capture;
    CountingSeal counting;
    auto sealed = diag_report_seal({}, std::nullopt, {}, rig.sources(), c.budget, counting.seal());
    ASSERT_TRUE(sealed) << sealed.error().display();
    EXPECT_EQ(counting.passes, c.passes) << c.records << " in " << c.budget;
    EXPECT_EQ(sealed->meta.dropped_records, c.dropped);
    EXPECT_EQ(sealed->meta.dropped_reason, c.reason);
    EXPECT_EQ(sealed->meta.record_count, c.passes.back());
    // The envelope text is checked apart from the meta values, since it is the text that goes out.
    const auto envelope = nlohmann::json::parse(sealed->envelope_json);
    EXPECT_EQ(envelope["dropped_records"], c.dropped);
    EXPECT_EQ(envelope["record_count"], c.passes.back());
    // The oldest went: what is left ends with the newest.
    if (c.passes.back() > 0) {
      EXPECT_EQ(envelope["log_span_end_millis"], kNow);
    }
    const auto warnings =
        capture.find("diagnostic report too large to upload; dropping the oldest records");
    // One warning for each step from a sealing to the next, so a report that fits at once logs
    // none.
    ASSERT_EQ(warnings.size(), c.passes.size() - 1);
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      // The difference between neighbouring passes: 100 to 75 has to log 25 dropped and 75
      // remaining.
      EXPECT_EQ(warnings[i].field("dropped"), std::to_string(c.passes[i] - c.passes[i + 1]));
      EXPECT_EQ(warnings[i].field("remaining"), std::to_string(c.passes[i + 1]));
    }
  }
}

TEST(DiagReport, ASealingFailureIsABuildErrorAndAReportErrorReadsBare) {
  struct Case {
    crypto::CryptoError error;
    std::string display;
  };
  // The report error's text follows the prefix directly, while the other kind keeps its own
  // display text in between.
  for (const auto& c : std::vector<Case>{
           {crypto::CryptoError::report("no diagnostic upload key is built into this program"),
            "failed to build diagnostic report: no diagnostic upload key is built into this program"},
           {crypto::CryptoError::key_exchange("bad key"),
            "failed to build diagnostic report: " + crypto::CryptoError::key_exchange("bad key").display()},
       }) {
    ReportRig rig;
    auto sealed = diag_report_seal({}, std::nullopt, {}, rig.sources(), kDiagUploadBudget,
                                   [&](const DiagReport&) -> tl::expected<Bytes, crypto::CryptoError> {
                                     return tl::unexpected(c.error);
                                   });
    ASSERT_FALSE(sealed);
    // The kind tells the caller that nothing was uploaded yet.
    EXPECT_EQ(sealed.error().kind, DiagError::Kind::Build);
    EXPECT_EQ(sealed.error().display(), c.display);
  }
}

using test::ScopedEnv;

class DiagReportUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The requests run on this thread's loop, apart from the test's own thread.
    auto io_thread = test::NamespaceIoThread::start(test::kOwnNetworkNamespace);
    ASSERT_TRUE(io_thread) << io_thread.error();
    io = std::move(*io_thread);
    auto started = test::TestHttpServer::start({"127.0.0.1"}, test::account_service_routes(state));
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }

  tl::expected<std::string, DiagError> send(std::optional<std::string> note,
                                            std::vector<log::DiagRecord> extra = {}) {
    account::AccountClient client(server->url(), pool);
    // Blocks until the request has ended, so the local client and the borrowed rig live long
    // enough.
    return io->run(diag_report_send(client, facts, std::move(note), std::move(extra),
                                    rig.sources()));
  }

  std::vector<test::RecordedRequest> uploads() { return state->requests_to("POST", "/diag"); }

  // Whether the program seals to the test key (a build without a key of its own).
  static bool seals_to_test_key() {
    // With the variable unset, a key that is still found must be built in. The old value returns
    // when the guard leaves scope.
    ScopedEnv unset(std::string(crypto::kDiagUploadTestKeyEnv), nullptr);
    return !crypto::diag_upload_recipient_key();
  }

  ReportRig rig;
  DiagReportFacts facts{true, "de", "desk"};
  test::DiagServiceKeys keys = test::diag_service_keys();
  std::shared_ptr<test::AccountState> state = std::make_shared<test::AccountState>();
  std::unique_ptr<test::NamespaceIoThread> io;
  std::unique_ptr<test::TestHttpServer> server;
  std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(2);
};

TEST_F(DiagReportUpload, AnEmptyReportIsSealedAndSentWithoutAuthorization) {
  // The test has the private half of the test key alone and could not open a report sealed to
  // another one.
  if (!seals_to_test_key()) GTEST_SKIP() << "this build seals to its own key";
  ScopedEnv key(std::string(crypto::kDiagUploadTestKeyEnv), keys.public_hex().c_str());
  // Leaves the sources without flush and files, and nothing was pushed, so the report has no
  // records.
  rig.store.reset();
  log::ScopedCapture capture;
  auto id = send(std::nullopt);
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{32}"))) << *id;

  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  // The facts say signed in, and still the upload carries no credentials.
  EXPECT_EQ(sent[0].headers.count("authorization"), 0u);
  // Keeps the fields in their sent order, so the comparison of the two envelopes below covers the
  // order too.
  const auto body = nlohmann::ordered_json::parse(sent[0].body);
  const auto& envelope = body["envelope"];
  EXPECT_EQ(envelope["report_id"], *id);
  EXPECT_EQ(envelope["app_version"], "0.1.5");
  EXPECT_EQ(envelope["platform"], "linux");
  EXPECT_EQ(envelope["os_version"].get<std::string>().rfind("linux ", 0), 0u);
  EXPECT_EQ(envelope["device_model"], "desk");
  EXPECT_EQ(envelope["locale"], "de");
  EXPECT_EQ(envelope["signed_in"], true);
  EXPECT_EQ(envelope["schema_version"], 2);
  // The creation time comes from the rig's clock, which makes it exact.
  EXPECT_EQ(envelope["created_at_millis"], kNow);
  EXPECT_EQ(envelope["record_count"], 0);

  const auto blob = proto::base64_standard_decode(body["blob_b64"].get<std::string>());
  ASSERT_TRUE(blob) << blob.error();
  const auto text = test::diag_upload_open(keys, *blob);
  ASSERT_TRUE(text);
  const auto opened = nlohmann::ordered_json::parse(*text);
  // The sealed text repeats the outer envelope in full.
  EXPECT_EQ(opened["envelope"], envelope);
  // A missing note is written as null, not left out.
  EXPECT_TRUE(opened["note"].is_null());
  EXPECT_EQ(opened["records"], nlohmann::ordered_json::array());

  const auto logged = capture.find("diagnostic report uploaded");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, kDiagReportTarget);
  EXPECT_EQ(logged[0].field("report_id"), *id);
  EXPECT_EQ(logged[0].field("records"), "0");
  EXPECT_EQ(logged[0].field("dropped"), "0");
}

TEST_F(DiagReportUpload, TheSealedRecordsAndNoteAreWhatTheServiceOpens) {
  if (!seals_to_test_key()) GTEST_SKIP() << "this build seals to its own key";
  ScopedEnv key(std::string(crypto::kDiagUploadTestKeyEnv), keys.public_hex().c_str());
  rig.push(record("INFO", "one"));
  // The store keeps no DEBUG, so this one reaches the report through the buffer.
  rig.push(record("DEBUG", "two", kNow + 1));
  auto id = send("it broke", {record("WARN", "extra", kNow + 2)});
  ASSERT_TRUE(id) << id.error().display();
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body);
  const auto blob = proto::base64_standard_decode(body["blob_b64"].get<std::string>());
  ASSERT_TRUE(blob);
  const auto text = test::diag_upload_open(keys, *blob);
  ASSERT_TRUE(text);
  const auto opened = nlohmann::json::parse(*text);
  EXPECT_EQ(opened["note"], "it broke");
  std::vector<std::string> sealed;
  for (const auto& r : opened["records"])
    sealed.push_back(r["message"]);
  // One record from the store's file, one from the buffer alone and one from the caller, in time
  // order.
  EXPECT_EQ(sealed, (std::vector<std::string>{"one", "two", "extra"}));
  EXPECT_EQ(body["envelope"]["log_span_start_millis"], kNow);
  // The span runs to the caller's extra record, the latest of the three.
  EXPECT_EQ(body["envelope"]["log_span_end_millis"], kNow + 2);
}

// The build waits for the log writer and reads files; meanwhile the caller's thread
// serves others.
TEST_F(DiagReportUpload, TheCallersThreadRunsOnWhileTheReportWaitsForTheLogWriter) {
  std::promise<void> release;
  // Shared so that the copyable source function can hold it.
  std::shared_future<void> released = release.get_future().share();
  // Let go of the pool's thread however this test ends, or the pool never joins.
  struct Releaser {
    std::promise<void>& release;
    bool done = false;
    void now() {
      // The exchange makes a second call harmless: setting the promise twice would throw, and from
      // the destructor that would end the process.
      if (!std::exchange(done, true)) release.set_value();
    }
    ~Releaser() { now(); }
  } releaser{release};
  auto flushing = std::make_shared<std::promise<void>>();
  auto sources = rig.sources();
  // Reports that the build has reached the flush, then holds it there until the test lets go.
  sources.flush = [flushing, released] {
    flushing->set_value();
    released.wait();
  };
  // Used by the running request, so it has to live until the wait at the end.
  account::AccountClient client(server->url(), pool);
  auto sending = io->spawn(diag_report_send(client, facts, std::nullopt, {}, std::move(sources)));
  // From here on the build is known to be stuck in the flush, which makes the next check
  // meaningful.
  ASSERT_EQ(flushing->get_future().wait_for(60s), std::future_status::ready);
  auto other_client = []() -> boost::asio::awaitable<int> { co_return 7; };
  // Runs on the same loop as the request; if the flush blocked that thread, this call would not
  // return.
  EXPECT_EQ(io->run(other_client()), 7);
  releaser.now();
  ASSERT_EQ(sending.wait_for(60s), std::future_status::ready);
  // Sealed or not (that depends on the key), the request ended.
  sending.get();
}

TEST_F(DiagReportUpload, FailuresSayWhereTheyHappened) {
  {
    ScopedEnv no_key(std::string(crypto::kDiagUploadTestKeyEnv), nullptr);
    // A build with its own key cannot fail in this way, so the check is left out there.
    if (!crypto::diag_upload_recipient_key()) {
      auto id = send("x");
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().display(),
                "failed to build diagnostic report: no diagnostic upload key is built into this program");
      // The failure comes before anything is sent.
      EXPECT_TRUE(uploads().empty());
    }
  }
  // From here sealing has to succeed, with whichever key is in use, so that the failures come from
  // the upload.
  ScopedEnv key(std::string(crypto::kDiagUploadTestKeyEnv), keys.public_hex().c_str());
  struct Case {
    test::ForcedAnswer answer;
    std::string display;
  };
  // The first answer is an HTTP error whose JSON message is passed on. The second forces no
  // status, but its body is not JSON, which counts as a failed upload too.
  for (const auto& c : std::vector<Case>{
           {{500, R"({"message":"boom"})"},
            "failed to upload diagnostic report: server error (500): boom"},
           {{std::nullopt, "not json"}, "failed to upload diagnostic report: HTTP error: "},
       }) {
    {
      // The running server shares this state, hence the lock; the inner scope releases it before
      // the request, which could otherwise wait on it.
      std::lock_guard lock(state->mutex);
      state->forced_routes["/diag"] = c.answer;
    }
    auto id = send(std::nullopt);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind, DiagError::Kind::Upload);
    // Compares the beginning alone, because the parser's own words follow "HTTP error: ".
    EXPECT_EQ(id.error().display().rfind(c.display, 0), 0u) << id.error().display();
  }
}

}  // namespace
}  // namespace orb::telemetry
