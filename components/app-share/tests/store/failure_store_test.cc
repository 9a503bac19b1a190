/*
 * Drives the failure store through its coroutine and plain functions, with run_to_end completing
 * each coroutine before the next step. An entry goes in by transfer id as a record, and the store
 * pairs it with a diagnosis made in the context an installed source supplies, or in an empty one
 * when there is none. Get reads the pair and take removes it. The tests compare the stored
 * diagnosis with one computed directly by proto::diagnose_failure, so both sides must be given the
 * same record and context.
 */
#include "orb/share/store/failure_store.h"

#include <gtest/gtest.h>

#include "coroutine_run.h"
#include "orb/share/core/share_failure.h"

namespace orb::share {
namespace {

using testing::run_to_end;

const proto::Uuid kTransfer{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
const proto::Uuid kOther{{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}};
const proto::Uuid kPeer{{0xaa, 0xbb, 0xcc, 0xdd, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 1}};

proto::FailureRecord lost_record() {
  return failure_record_from_share_error(ShareError::connection_lost("peer closed"), {});
}

// Remembers the peers it was asked about and answers with a named peer.
class RecordingSource final : public DiagnosisContextSource {
 public:
  boost::asio::awaitable<proto::DiagnosisContext> context_for(
      std::optional<proto::Uuid> peer_device_id) override {
    // The argument is kept even when it is empty, so a test can tell a call without a peer from no
    // call at all.
    asked.push_back(peer_device_id);
    proto::DiagnosisContext context;
    context.peer_name = "Laptop";
    context.peer = proto::PeerPresence{{"local"}};
    co_return context;
  }
  std::vector<std::optional<proto::Uuid>> asked;
};

TEST(FailureStore, TakeReturnsTheEntryOnceAndGetLeavesItInPlace) {
  FailureStore store;
  const auto record = lost_record();
  run_to_end(failure_store_record(store, kTransfer, record, std::nullopt));

  const auto got = failure_store_get(store, kTransfer);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->record, record);
  EXPECT_EQ(got->diagnosis, proto::diagnose_failure(record, {})) << "no source: empty context";
  // Compares the whole entry with the first read, so a get that consumed or altered it would fail
  // here.
  EXPECT_EQ(failure_store_get(store, kTransfer), got);
  EXPECT_EQ(failure_store_get(store, kOther), std::nullopt);

  EXPECT_EQ(failure_store_take(store, kTransfer), got);
  EXPECT_EQ(failure_store_take(store, kTransfer), std::nullopt);
  EXPECT_EQ(failure_store_get(store, kTransfer), std::nullopt);
}

TEST(FailureStore, ALaterFailureOfTheSameTransferReplacesTheEarlierOne) {
  FailureStore store;
  const auto first = lost_record();
  const auto second = failure_record_from_share_error(ShareError::rejected(), {});
  run_to_end(failure_store_record(store, kTransfer, first, std::nullopt));
  // An entry under another id is written between the two, which shows that the replacement is
  // keyed by transfer and does not reach its neighbour.
  run_to_end(failure_store_record(store, kOther, first, std::nullopt));
  run_to_end(failure_store_record(store, kTransfer, second, std::nullopt));
  EXPECT_EQ(failure_store_take(store, kTransfer)->record, second);
  EXPECT_EQ(failure_store_take(store, kOther)->record, first);
}

TEST(FailureStore, DiagnosesInTheContextTheInstalledSourceGivesForThePeer) {
  FailureStore store;
  auto source = std::make_shared<RecordingSource>();
  failure_store_set_context_source(store, source);
  const auto record = lost_record();
  run_to_end(failure_store_record(store, kTransfer, record, kPeer));
  run_to_end(failure_store_record(store, kOther, record, std::nullopt));

  // The source is consulted for a failure without a peer too, and is handed nullopt in that case.
  EXPECT_EQ(source->asked, (std::vector<std::optional<proto::Uuid>>{kPeer, std::nullopt}));
  proto::DiagnosisContext expected_context;
  expected_context.peer_name = "Laptop";
  expected_context.peer = proto::PeerPresence{{"local"}};
  const auto diagnosis = failure_store_get(store, kTransfer)->diagnosis;
  EXPECT_EQ(diagnosis, proto::diagnose_failure(record, expected_context));
  EXPECT_EQ(diagnosis.params.at("peer_name"), "Laptop");

  // A replaced source is released and no longer asked.
  failure_store_set_context_source(store, nullptr);
  // The local pointer is the sole owner left, so the store gave up its share when nullptr was
  // installed.
  EXPECT_EQ(source.use_count(), 1);
  EXPECT_EQ(run_to_end(failure_store_diagnose(store, record, kPeer)),
            proto::diagnose_failure(record, {}));
  // Still the two questions from the records above; the diagnose call went to the empty context
  // instead.
  EXPECT_EQ(source->asked.size(), 2u);
}

}  // namespace
}  // namespace orb::share
