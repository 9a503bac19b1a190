// The record buffer's three bounds (count, estimated bytes, age at the front), its
// stamps, and the records it hands on, with both clocks in the test's hands.
#include "orb/telemetry/record_buffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_records.h"

namespace orb::telemetry {
namespace {

using namespace std::chrono_literals;

log::DiagRecord record(std::string message, std::uint64_t ts_millis = 0) {
  log::DiagRecord r;
  r.ts_millis = ts_millis;
  r.level = "INFO";
  r.target = "t";
  r.message = std::move(message);
  r.source = "core";
  return r;
}

struct BufferRig {
  std::uint64_t wall = 1'000'000'000;
  std::shared_ptr<rt::ManualClock> mono = std::make_shared<rt::ManualClock>();
  std::vector<log::DiagRecord> forwarded;
  DiagRecordBuffer buffer{[this] { return wall; }, mono,
                          [this](const log::DiagRecord& r) { forwarded.push_back(r); }};
};

TEST(DiagRecordBuffer, TheRecordAfterTheCountBoundEvictsTheOldest) {
  BufferRig rig;
  for (std::size_t i = 0; i <= kBufferMaxRecords; ++i)
    rig.buffer.push(record(std::to_string(i), rig.wall));
  const auto kept = rig.buffer.snapshot();
  ASSERT_EQ(kept.size(), kBufferMaxRecords);
  EXPECT_EQ(kept.front().message, "1");
  EXPECT_EQ(kept.back().message, std::to_string(kBufferMaxRecords));
}

TEST(DiagRecordBuffer, AnOversizedRecordEvictsEverythingThenItself) {
  BufferRig rig;
  rig.buffer.push(record("a", rig.wall));
  rig.buffer.push(record("b", rig.wall));
  rig.buffer.push(record(std::string(kBufferMaxBytes, 'x'), rig.wall));
  EXPECT_TRUE(rig.buffer.snapshot().empty());
  // It was still handed on, once, before it went.
  ASSERT_EQ(rig.forwarded.size(), 3u);
  rig.buffer.push(record("c", rig.wall));
  EXPECT_EQ(messages(rig.buffer.snapshot()), std::vector<std::string>{"c"});
}

TEST(DiagRecordBuffer, TheByteBoundCountsTheTextsOfTheRecord) {
  log::DiagRecord r = record("msg");
  r.fields = {{"name", "value"}, {"n", ""}};
  EXPECT_EQ(diag_record_size_estimate(r), 48u + 4 + 1 + 3 + 4 + 4 + 5 + 1);
}

// Age is judged at the front: an old record behind a young one stays until it reaches
// the front; a snapshot leaves out whatever is old even without a push since.
TEST(DiagRecordBuffer, AgeIsJudgedAtTheFrontAndSnapshotsLeaveOldRecordsOut) {
  BufferRig rig;
  const std::uint64_t start = rig.wall;
  rig.buffer.push(record("young", start));
  rig.buffer.push(record("old", start - kBufferMaxAgeMillis - 1));
  // Both stored: the front is young. The snapshot filters every record by age.
  EXPECT_EQ(messages(rig.buffer.snapshot()), std::vector<std::string>{"young"});

  rig.wall = start + kBufferMaxAgeMillis;  // "young" is exactly at the cutoff: kept
  EXPECT_EQ(messages(rig.buffer.snapshot()), std::vector<std::string>{"young"});
  rig.wall = start + kBufferMaxAgeMillis + 1;
  EXPECT_TRUE(rig.buffer.snapshot().empty());
  rig.buffer.push(record("new", rig.wall));
  EXPECT_EQ(messages(rig.buffer.snapshot()), std::vector<std::string>{"new"});
}

TEST(DiagRecordBuffer, AClockBefore1970EvictsNothingForAge) {
  BufferRig rig;
  rig.wall = 0;
  rig.buffer.push(record("a", 0));
  rig.buffer.push(record("b", 0));
  EXPECT_EQ(messages(rig.buffer.snapshot()), (std::vector<std::string>{"a", "b"}));
}

TEST(DiagRecordBuffer, StampsMonotonicMicrosAndHandsEachRecordOnInOrder) {
  BufferRig rig;
  rig.mono->advance(1500us);
  rig.buffer.push(record("a", rig.wall));
  rig.buffer.push(record("b", rig.wall));
  rig.mono->advance(1us);
  rig.buffer.push(record("c", rig.wall));
  const auto kept = rig.buffer.snapshot();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].mono_micros, 1500u);
  EXPECT_EQ(kept[1].mono_micros, 1500u);
  EXPECT_EQ(kept[2].mono_micros, 1501u);
  EXPECT_EQ(messages(rig.forwarded), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(rig.forwarded[2].mono_micros, 1501u);
}

}  // namespace
}  // namespace orb::telemetry
