// Answering incoming offers through a started module over a real runtime, share.db and
// the module's own TCP listener: a real sender's offer waits for the user, and accept,
// reject and the deadline settle it; where an accepted file ends up for each kind of
// save_path; the answers to ids that are not pending.
#include "orb/share/module/offer_answers.h"

#include <gtest/gtest.h>

#include "incoming_rig.h"
#include "orb/proto/share_messages.h"
#include "orb/share/store/history_writers.h"
#include "orb/share/module/transfer_retirement.h"
#include "sql_rows.h"

namespace orb::share {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Paths in these tests hold no character that JSON would escape.
std::string accept_payload(const std::string& id, std::optional<std::string> save_path) {
  // An absent path becomes a bare null and a present one a quoted string: the id "x" without a
  // path gives {"cmd":"accept","transfer_id":"x","save_path":null}.
  return R"({"cmd":"accept","transfer_id":")" + id + R"(","save_path":)" +
         (save_path ? "\"" + *save_path + "\"" : std::string("null")) + "}";
}

std::string reject_payload(const std::string& id) {
  return R"({"cmd":"reject","transfer_id":")" + id + "\"}";
}

// Returns the transfer id of a transfer_started reply. Other replies yield a text in parentheses
// that cannot equal an id, so a failed comparison shows what kind of reply came instead.
std::string started_id(const proto::IpcResponse& reply) {
  const auto* module = std::get_if<proto::ipc_response::Module>(&reply);
  if (module == nullptr) return "(not a module reply)";
  const auto* type = module->payload.find("type");
  const auto* id = module->payload.find("transfer_id");
  if (!type || *type->as_string() != "transfer_started" || !id) return "(not transfer_started)";
  return *id->as_string();
}

// Checks the path arithmetic alone, without a module or a disk. save_dir is the folder to receive
// into, and requested_path is the full path the user asked for, absent when none was given.
TEST(ShareAcceptTarget, TheFolderAndTheMoveOfEachKindOfSavePath) {
  const fs::path configured = "/home/u/Downloads";
  struct Case {
    std::optional<fs::path> save_path;
    fs::path save_dir;
    std::optional<fs::path> requested;
  };
  // Relative paths are joined to the configured folder first and split afterwards, so
  // "sub/notes.pdf" is received in Downloads/sub. The empty path and "/" name no file of their
  // own; both fall back to the configured folder for receiving but keep their requested path.
  const Case cases[] = {
      {std::nullopt, configured, std::nullopt},
      {fs::path("/srv/inbox/report-final.pdf"), "/srv/inbox",
       fs::path("/srv/inbox/report-final.pdf")},
      // A bare name lands in the configured folder, not in the service's working one.
      {fs::path("notes.pdf"), configured, configured / "notes.pdf"},
      {fs::path("sub/notes.pdf"), configured / "sub", configured / "sub/notes.pdf"},
      {fs::path(""), configured, configured / ""},
      {fs::path("/"), configured, fs::path("/")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.save_path ? c.save_path->string() : "(absent)");
    const auto target = share_accept_target(c.save_path, configured);
    EXPECT_EQ(target.save_dir, c.save_dir);
    EXPECT_EQ(target.requested_path, c.requested);
  }
}

// What a completion names: the file, or the folder a batch arrived in, never one of its
// files.
TEST(ShareReceivedLocation, TheFileOrTheFolderTheBatchLandsIn) {
  const fs::path saved = "/home/u/saved";
  using Manifest = std::vector<std::pair<std::string, std::uint64_t>>;
  // A manifest whose entries share one top folder is located at that folder, so three files below
  // "folder" give saved/folder. Loose files, or two top folders such as x and y, have no common
  // one and give the save folder itself. A manifest of one loose file counts as that file.
  const struct {
    std::string file_name;
    std::optional<Manifest> manifest;
    fs::path location;
  } cases[] = {
      {"b.txt", std::nullopt, saved / "b.txt"},
      {"b.txt", Manifest{{"b.txt", 1}}, saved / "b.txt"},
      {"a.txt", Manifest{{"folder/a.txt", 1}, {"folder/sub/b.txt", 2}, {"folder/sub/c.txt", 3}},
       saved / "folder"},
      {"a.txt", Manifest{{"a.txt", 1}, {"b.txt", 2}}, saved},
      {"a.txt", Manifest{{"x/a.txt", 1}, {"y/b.txt", 2}}, saved},
  };
  for (const auto& c : cases) {
    TransferOffer offer;
    offer.file_name = c.file_name;
    offer.manifest = c.manifest;
    EXPECT_EQ(share_received_location(offer, saved), c.location) << c.location;
  }
}

TEST(ShareOfferDeadline, OnlyAPositiveCountOfMillisecondsShortensIt) {
  struct Case {
    std::optional<std::string_view> variable;
    std::optional<std::chrono::milliseconds> deadline;
  };
  // The whole text has to be a number above zero. "1e3" is not read as 1, a leading plus is
  // accepted but a leading blank is not, and 18446744073709551616 is 2 to the 64th, one more than
  // 64 unsigned bits hold.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"1e3", std::nullopt},
      {"250", 250ms},
      {"+40", 40ms},
      {" 40", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable.value_or("(unset)")));
    EXPECT_EQ(share_offer_deadline_override(c.variable), c.deadline);
  }
}

// Each test starts a real send, answers it through request() and then collects the sender's own
// result. sender_ has to be filled, by offer_report() or directly, before send_result() is called.
class OfferAnswersTest : public testing::IncomingRig {
 protected:
  // A sender's offer of report.pdf, waiting for the user: its incoming id.
  std::string offer_report(const std::string& content = "our report") {
    // The outbox lies beside the save folder, not in it, so the tests that list or count what
    // arrived do not meet the source file.
    const fs::path source = data_dir.path() / "outbox" / "report.pdf";
    fs::create_directories(source.parent_path());
    write_file(source, content);
    // Without a nonce the incoming id is random, so repeated calls in one test make separate
    // offers. The new handle replaces the previous one, whose result should have been collected by
    // then.
    sender_.emplace(send_file(source));
    auto offered = wait_event("incoming_transfer");
    EXPECT_TRUE(offered) << "no incoming_transfer event";
    // The function returns a value, so it cannot use a fatal assertion. It records the failure and
    // returns an empty id, which the caller's comparisons then meet.
    return offered ? id_text(*offered) : "";
  }

  testing::SendResult send_result() {
    // The handle is joined after the task has finished; until then the context must be pumped, as
    // the sender and the module's receiver both run on it.
    EXPECT_TRUE(pump_until([&] { return sender_->is_finished(); }));
    auto joined = run(sender_->join());
    EXPECT_TRUE(joined);
    // Two results are nested here: whether the task could be joined, and what the send returned. A
    // failed join is reported as cancelled, which the tests expecting Rejected do not accept.
    return joined ? *joined : tl::unexpected(ShareError::cancelled());
  }

  // Returns status, save_path and transport in that order, or an empty vector when there is no
  // row. Callers that want the status alone use at(0), which throws on a missing row instead of
  // reading past the end.
  std::vector<std::string> row(const std::string& id) {
    testing::SqlFile file(data_dir.path() / "share.db");
    auto rows = file.rows("SELECT status, save_path, transport FROM transfer_history WHERE id = '" +
                          id + "'");
    return rows.empty() ? std::vector<std::string>{} : rows.front();
  }

  std::optional<rt::TaskHandle<testing::SendResult>> sender_;
};

TEST_F(OfferAnswersTest, AnswersToIdsThatAreNotPending) {
  const std::string never = "5c000000-0000-4000-8000-000000000001";
  EXPECT_EQ(error_of(request(accept_payload(never, std::nullopt))),
            "no pending transfer with id " + never);
  EXPECT_EQ(error_of(request(reject_payload(never))), "no pending transfer with id " + never);

  // Accepting takes the offer out of the pending set, so a second accept and a late reject get the
  // same answer as an id that was never offered.
  const std::string id = offer_report();
  EXPECT_EQ(started_id(request(accept_payload(id, std::nullopt))), id);
  // Accepted ids are not declined ones.
  EXPECT_EQ(error_of(request(accept_payload(id, std::nullopt))),
            "no pending transfer with id " + id);
  EXPECT_EQ(error_of(request(reject_payload(id))), "no pending transfer with id " + id);
  // The two refused answers must not have disturbed the transfer that the first accept started:
  // the sender still finishes with success.
  EXPECT_TRUE(send_result());
}

TEST_F(OfferAnswersTest, EachKindOfSavePathEndsWhereTheUserChose) {
  // `ends_at` is relative to the save folder. `user_has_report` puts a file named report.pdf there
  // beforehand, to show when it is kept and when it is replaced.
  struct Case {
    std::string name;
    std::optional<std::string> save_path;  // relative to the save folder when not absolute
    bool user_has_report;
    std::string ends_at;
  };
  // The prefix "ABS:" marks paths to be made absolute inside the loop, because the save folder is
  // not known until the test runs. An offered name that is taken gets a number, as in "report
  // (1).pdf"; a name the user chose is used as it stands.
  const Case cases[] = {
      {"absent", std::nullopt, false, "report.pdf"},
      {"absent beside the user's report.pdf", std::nullopt, true, "report (1).pdf"},
      {"another absolute name", "ABS:report-final.pdf", false, "report-final.pdf"},
      {"a bare name", "notes.pdf", false, "notes.pdf"},
      {"a bare name beside the user's report.pdf", "notes.pdf", true, "notes.pdf"},
      {"the offered name, replacing the user's report.pdf", "ABS:report.pdf", true, "report.pdf"},
      {"the received path itself", "ABS:report.pdf", false, "report.pdf"},
      {"an existing folder", "ABS:inbox", false, "inbox/report.pdf"},
      {"an existing folder, relative", "inbox", false, "inbox/report.pdf"},
      {"a new name in an existing folder", "ABS:inbox/notes.pdf", false, "inbox/notes.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one module and one save folder, so the folder is emptied first; a leftover
    // report.pdf would change the name the next file gets.
    for (const auto& entry : fs::directory_iterator(save_dir))
      fs::remove_all(entry.path());
    if (c.user_has_report) write_file(save_dir / "report.pdf", "the user's own");
    fs::create_directories(save_dir / "inbox");

    const std::string id = offer_report();
    std::optional<std::string> save_path = c.save_path;
    if (save_path && save_path->starts_with("ABS:")) {
      // Drops the four characters of the marker: "ABS:inbox/notes.pdf" becomes the save folder
      // followed by inbox/notes.pdf.
      save_path = (save_dir / save_path->substr(4)).string();
    }
    EXPECT_EQ(started_id(request(accept_payload(id, save_path))), id);
    ASSERT_TRUE(send_result());
    // send_result() pumps without draining events, so a completion published while the sender was
    // finishing is still queued for this wait.
    auto complete = wait_event("transfer_complete");
    ASSERT_TRUE(complete);

    const fs::path ends_at = save_dir / c.ends_at;
    // The event, the file on disk and the history row must agree on the final path. A move that
    // updated just one of them would show up in one of these three checks.
    EXPECT_EQ(*complete->payload.find("path")->as_string(), ends_at.string());
    EXPECT_EQ(file_text(ends_at), "our report");
    EXPECT_EQ(row(id), (std::vector<std::string>{"completed", ends_at.string(), "radio-proxy"}));
    // The user's own file has to survive unless the chosen path is that very file, in which case
    // the received content has replaced it.
    if (c.user_has_report && c.ends_at != "report.pdf") {
      EXPECT_EQ(file_text(save_dir / "report.pdf"), "the user's own");
    }
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(save_dir)) {
      if (entry.is_regular_file()) ++files;
    }
    // The user's file beside the received one makes two, and a replaced or absent one leaves one.
    // Folders such as inbox are not counted, but a partial left anywhere below the save folder
    // would be.
    EXPECT_EQ(files, c.user_has_report && c.ends_at != "report.pdf" ? 2u : 1u);
  }
}

TEST_F(OfferAnswersTest, ASavePathInAMissingFolderIsRefusedAndTheOfferStaysPending) {
  const std::string id = offer_report();
  const fs::path missing = save_dir / "gone" / "report.pdf";
  EXPECT_EQ(error_of(request(accept_payload(id, missing.string()))),
            "cannot save to " + missing.string() + ": the folder " + (save_dir / "gone").string() +
                " does not exist");
  // The second refusal is a different one: the parent exists but is a plain file, and the message
  // names that parent as well as the requested path.
  write_file(save_dir / "plain", "a file, not a folder");
  const fs::path under_file = save_dir / "plain" / "report.pdf";
  EXPECT_EQ(error_of(request(accept_payload(id, under_file.string()))),
            "cannot save to " + under_file.string() + ": " + (save_dir / "plain").string() +
                " is not a folder");
  // Refusing must leave the disk alone: the missing folder is reported, not created on the user's
  // behalf.
  EXPECT_FALSE(fs::exists(save_dir / "gone"));
  // Nothing arrived meanwhile, and the user can still answer.
  for (const auto& entry : fs::directory_iterator(save_dir))
    EXPECT_EQ(entry.path().filename(), "plain");
  // The same id is accepted after two refusals, so the path is checked before the offer is taken
  // out of the pending set.
  EXPECT_EQ(started_id(request(accept_payload(id, std::nullopt))), id);
  ASSERT_TRUE(send_result());
  EXPECT_EQ(file_text(save_dir / "report.pdf"), "our report");
}

TEST_F(OfferAnswersTest, AnAcceptedReceiveKeepsItsCancelTokenUntilItIsRetired) {
  const std::string id_text = offer_report();
  const auto id = *proto::uuid_parse(id_text);
  EXPECT_EQ(started_id(request(accept_payload(id_text, std::nullopt))), id_text);
  ASSERT_TRUE(send_result());
  ASSERT_TRUE(wait_event("transfer_complete"));
  // The entry outlives the transfer: after completion it is still in `running`, cancel token
  // included, until the retention time has passed.
  const auto kept = module->tables().running->get(id);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->cancel.has_value());
  // One second beyond the retention, so the result does not hang on how the exact boundary is
  // treated.
  advance(kFinishedTransferRetention + 1s);
  EXPECT_FALSE(module->tables().running->contains(id));
}

TEST_F(OfferAnswersTest, ARejectTurnsTheSenderAwayOnceAndRepeatsSucceed) {
  const std::string id = offer_report();
  // A reject is acknowledged with the same transfer_started reply as an accept, which is why
  // started_id() serves for both.
  EXPECT_EQ(started_id(request(reject_payload(id))), id);
  auto sent = send_result();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ShareError::Kind::Rejected);
  EXPECT_EQ(row(id).at(0), "rejected");
  // Repeating the reject succeeds because the id is remembered as declined. An accept of that id
  // is refused with a message of its own, unlike the one for an id that was never pending.
  EXPECT_EQ(started_id(request(reject_payload(id))), id);
  EXPECT_EQ(error_of(request(accept_payload(id, std::nullopt))),
            "transfer " + id + " was already declined (the offer expired or was rejected)");
  // Looks through the events published since the offer was seen. The user's own decision must not
  // come back to the clients as a failed transfer.
  for (const auto& event : drain())
    EXPECT_NE(event.type, "transfer_failed");
  EXPECT_TRUE(module->tables().pending_offers->entries().empty());
}

TEST_F(OfferAnswersTest, AnOfferNobodyAnswersIsDeclinedAtItsDeadline) {
  const std::string id = offer_report();
  // The two steps bracket the deadline: at 149 seconds the sender is still waiting, and at 151 it
  // has been turned away. The fixture moves its clock, so the test does not wait that long.
  advance(149s);
  EXPECT_FALSE(sender_->is_finished());
  advance(2s);
  auto sent = send_result();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ShareError::Kind::Rejected);
  EXPECT_EQ(row(id).at(0), "rejected");
  // An expired offer leaves the same traces as a rejected one: the sender's error, the row's
  // status and this message do not tell the two apart.
  EXPECT_EQ(error_of(request(accept_payload(id, std::nullopt))),
            "transfer " + id + " was already declined (the offer expired or was rejected)");
}

TEST_F(OfferAnswersTest, AnOfferUnderTheIdOfAnotherTransfersRowIsRefusedAndTheRowKept) {
  // The sender picks the incoming id; here it is the id of a file this device sent.
  const auto sender = testing::identity_from(31);
  // A fixed nonce makes the incoming id predictable, which lets the test store a row under that id
  // before the offer arrives.
  std::array<std::uint8_t, 16> nonce{};
  nonce.fill(0x42);
  proto::Uuid id;
  // The incoming id is the sender's id combined with the nonce byte by byte using exclusive or: an
  // id byte of 0x10 with 0x42 gives 0x52.
  for (std::size_t n = 0; n < 16; ++n)
    id.bytes[n] = sender->id.bytes[n] ^ nonce[n];
  const std::string id_text = proto::uuid_to_string(id);
  share_history_begin(*module->tables().history_store, id_text, "outgoing",
                      "6f1c1e0a-8d3e-4f5b-9a77-2b1d3c4e5f60", "Desk", "mine.txt", 3, std::nullopt);

  const fs::path source = data_dir.path() / "outbox" / "report.pdf";
  fs::create_directories(source.parent_path());
  write_file(source, "our report");
  // The seed must be the 31 used for `sender` above. Another identity would lead to another
  // incoming id, and the offer would not collide with the stored row.
  sender_.emplace(send_file(source, 31, nonce));
  auto sent = send_result();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ShareError::Kind::Rejected);
  // The offer is turned away before the user is asked, so no incoming_transfer may appear among
  // the events.
  for (const auto& event : drain())
    EXPECT_NE(event.type, "incoming_transfer");
  testing::SqlFile file(data_dir.path() / "share.db");
  // Direction, status and file name are those written by share_history_begin(): the refused offer
  // neither replaced the row nor marked it as rejected.
  EXPECT_EQ(file.rows("SELECT direction, status, file_name FROM transfer_history WHERE id = '" +
                      id_text + "'"),
            (std::vector<std::vector<std::string>>{{"outgoing", "sending", "mine.txt"}}));
  EXPECT_TRUE(module->tables().pending_offers->entries().empty());
}

}  // namespace
}  // namespace orb::share
