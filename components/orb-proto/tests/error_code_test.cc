#include "orb/proto/error_code.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "orb/proto/failure_record.h"

namespace orb::proto {
namespace {

TEST(ErrorCode, EveryCodeRoundTripsThroughItsText) {
  std::set<std::string_view> texts;
  for (std::size_t index = 0; index < kErrorCodeCount; ++index) {
    const auto code = static_cast<ErrorCode>(index);
    const auto text = error_code_as_str(code);
    texts.insert(text);
    const auto parsed = error_code_parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, code) << text;
    EXPECT_GE(text.size(), 7u);
    EXPECT_LE(text.size(), 31u);
  }
  EXPECT_EQ(texts.size(), kErrorCodeCount);
  EXPECT_EQ(error_code_as_str(ErrorCode::Unknown), "unknown");
  EXPECT_EQ(static_cast<std::size_t>(ErrorCode::Unknown), 85u);
  EXPECT_EQ(error_code_as_str(ErrorCode::TransferSaveDirFull), "transfer.save_dir_full");
}

TEST(ErrorCode, FamiliesStandInCatalogueOrder) {
  // Family → (first index, count).
  const std::map<std::string, std::pair<std::size_t, std::size_t>> families = {
      {"transfer", {0, 18}}, {"connect", {18, 10}}, {"discovery", {28, 4}},
      {"signal", {32, 3}},   {"auth", {35, 4}},     {"paste", {39, 12}},
      {"cam", {51, 22}},     {"pairing", {73, 8}},  {"subsystem", {81, 4}}};
  for (const auto& [family, range] : families) {
    for (std::size_t index = range.first; index < range.first + range.second; ++index) {
      const auto text = error_code_as_str(static_cast<ErrorCode>(index));
      EXPECT_EQ(text.substr(0, text.find('.')), family) << index;
    }
  }
}

TEST(ErrorCode, DefaultBlameCountsMatchTheCatalogue) {
  std::map<Blame, int> counts;
  for (std::size_t index = 0; index < kErrorCodeCount; ++index) {
    ++counts[error_code_default_blame(static_cast<ErrorCode>(index))];
  }
  EXPECT_EQ(counts[Blame::UserActionable], 23);
  EXPECT_EQ(counts[Blame::Environment], 13);
  EXPECT_EQ(counts[Blame::Bug], 50);

  const std::pair<ErrorCode, Blame> surprising[] = {
      {ErrorCode::TransferConnectionLost, Blame::Bug},
      {ErrorCode::AuthTokenExpired, Blame::Bug},
      {ErrorCode::AuthNetwork, Blame::Bug},
      {ErrorCode::DiscoveryBluetoothUnavailable, Blame::Bug},
      {ErrorCode::TransferVersionMismatch, Blame::UserActionable},
      {ErrorCode::SignalServerUnreachable, Blame::Environment},
      {ErrorCode::CamDesktopReceiverOff, Blame::UserActionable},
  };
  for (const auto& [code, blame] : surprising) {
    EXPECT_EQ(error_code_default_blame(code), blame) << error_code_as_str(code);
  }
}

TEST(ErrorCode, ParseRejectsAnythingButTheExactText) {
  const std::pair<std::string, std::string> rejected[] = {
      {"", "unrecognized error code: "},
      {"TRANSFER.IO", "unrecognized error code: TRANSFER.IO"},
      {"transfer.io ", "unrecognized error code: transfer.io "},
      {" transfer.io", "unrecognized error code:  transfer.io"},
      {"transfer.io\n", "unrecognized error code: transfer.io\n"},
      {"transfer", "unrecognized error code: transfer"},
      {"transfer.", "unrecognized error code: transfer."},
      {"Unknown", "unrecognized error code: Unknown"},
      {std::string("transfer.io\0", 12), std::string("unrecognized error code: transfer.io\0", 37)},
  };
  for (const auto& [text, display] : rejected) {
    const auto parsed = error_code_parse(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().text, text);
    EXPECT_EQ(parsed.error().display(), display);
  }
}

TEST(FailureRecord, NewRecordTakesTheCodesDefaultBlameAndAFreshId) {
  const std::pair<ErrorCode, Blame> cases[] = {
      {ErrorCode::TransferConnectionLost, Blame::Bug},
      {ErrorCode::TransferRejected, Blame::UserActionable},
      {ErrorCode::SignalServerUnreachable, Blame::Environment},
  };
  std::set<Uuid> ids;
  for (const auto& [code, blame] : cases) {
    const auto record = failure_record_new(code, 1234, {"cause"}, {});
    EXPECT_EQ(record.default_blame, blame);
    EXPECT_EQ(record.code, code);
    EXPECT_EQ(record.at_ms, 1234u);
    EXPECT_FALSE(record.journal.has_value());
    EXPECT_EQ(record.id.bytes[6] >> 4, 4) << "version 4";
    EXPECT_EQ(record.id.bytes[8] >> 6, 2) << "RFC 4122 variant";
    ids.insert(record.id);
    EXPECT_NE(failure_record_json(record).find(R"("journal":null)"), std::string::npos);
  }
  EXPECT_EQ(ids.size(), 3u);
}

TEST(FailureRecord, WithJournalReplacesTheJournal) {
  auto record = failure_record_new(ErrorCode::ConnectTimeout, 0, {}, {});
  record = failure_record_with_journal(
      record, {AttemptEntry{attempt_method::WebRtcDirect{}, attempt_outcome::Connected{}, 3}});
  record = failure_record_with_journal(record, {});
  ASSERT_TRUE(record.journal.has_value());
  EXPECT_TRUE(record.journal->entries.empty());
}

}  // namespace
}  // namespace orb::proto
