/*
 * Runs route_incoming_offer against a recording host with a real identity database and checks
 * three results: the decision sent back, the exact order of host calls and the messages logged. A
 * test fills in an OfferEnds, hands its offer to routing with take(), and then reads decided(),
 * host calls and the log capture. OfferEnds keeps the far ends of the decision and progress
 * channels, so the test can play the receiver. Where an accepted text or clipboard item has to be
 * received before routing can end, route_with_receive runs receive_item beside it. Table tests
 * build a new folder and host for each case, so pairings, settings and claims do not carry over.
 */
#include "orb/share/receive/routing.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "coroutine_run.h"
#include "orb/identity/account_session.h"
#include "orb/identity/identity_store.h"
#include "orb/identity/paired_devices.h"
#include "orb/identity/sqlite_connection.h"
#include "orb/log/capture_sink.h"
#include "orb/rt/async_mutex.h"
#include "orb/rt/rw_lock.h"
#include "orb/rt/task_handle.h"
#include "orb/rt/test_support.h"
#include "orb/share/store/history_writers.h"
#include "orb/share/transfer/memory_stream.h"
#include "orb/share/wire/paste_container.h"
#include "orb/share/transfer/staging.h"
#include "orb/share/receive/transfer_decision.h"
#include "receiver_rig.h"
#include "support/temp_dir.h"
#include "peer_values.h"

namespace orb::share {
namespace {

using peer_values::key_of;

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The device id written into each offer. It is only the sender's claim, while trust is looked up
// by the proven key, so a test can pin this id to a different key.
const proto::Uuid kSender = peer_values::kSenderId;
// The user the tests sign in as. When the proven key belongs to this user, the sender counts as an
// own device.
const proto::Uuid kOwner = peer_values::kOwnerId;
const proto::Uuid kSomeoneElse = peer_values::kSomeoneElseId;
// The key each offer arrives with unless a test passes another. Keys made from 0x44 and 0x55 below
// stand for a key that does not match it.
const PeerKey kProven = key_of(0x33);

// Name and size are the only parts that vary. The nonce is fixed, so two calls with the same
// arguments build equal offers; a test that needs a separate transfer changes a field, as the
// broken clipboard item below does with its nonce.
TransferOffer offer_named(std::string name, std::uint64_t size = 5) {
  TransferOffer offer;
  offer.file_name = std::move(name);
  offer.file_size = size;
  offer.chunk_size = 262144;
  offer.total_chunks = 1;
  offer.sender_device_id = kSender;
  offer.sender_name = "laptop";
  offer.send_nonce.fill(0x42);
  return offer;
}

// The share module's side as routing sees it, recording every call, over a real identity
// store; its claimed ids and pending offers answer the duplicate check as the module's
// tables do (a pending id counts as claimed).
class RecordingHost final : public ShareRoutingHost {
 public:
  // The folder must already exist, because the identity database is opened in it here. Downloads
  // is only a path at this point and is not created.
  explicit RecordingHost(const fs::path& dir)
      : data_dir_(dir), save_dir_(dir / "Downloads"), store_(open_store(dir)) {}

  // True for the first taker of an id. It is refused while the id is claimed and also while its
  // offer waits for the user, even after the claim itself was released. The call is recorded
  // before the check, so a refused claim still shows up as "claim".
  bool share_claim_incoming_transfer_id(const proto::Uuid& id) override {
    calls.push_back("claim");
    if (pending.contains(id)) return false;
    return claimed_.insert(id).second;
  }
  // Clears the claim but leaves a pending entry alone, so an offer that waits for the user keeps
  // blocking its duplicates after routing has released it.
  void share_release_incoming_transfer_id(const proto::Uuid& id) override {
    calls.push_back("release");
    claimed_.erase(id);
  }
  void share_history_record_incoming(const proto::Uuid&, const TransferOffer&) override {
    calls.push_back("history");
  }
  // Storing the handle keeps the decision channel open after routing has ended, which is why
  // decided() then gives "none" and not "dropped". A second registration under the same id
  // replaces the first handle.
  void share_register_pending_offer(const proto::Uuid& id, const TransferOffer&,
                                    OfferDecisionHandle handle) override {
    calls.push_back("pending");
    pending.insert_or_assign(id, std::move(handle));
  }
  // The folder and the continued id are overwritten by each call, so they describe the latest
  // acceptance. The handle is kept so that it lives as long as the host instead of ending with
  // this call.
  void share_incoming_file_offer(const proto::Uuid&, const TransferOffer&, const fs::path& folder,
                                 IncomingAcceptHandle accepted,
                                 std::optional<proto::Uuid> continues) override {
    calls.push_back("auto_accepted");
    accepted_into = folder;
    continued = continues;
    accepted_handle.emplace(std::move(accepted));
  }
  void share_incoming_text(const proto::Uuid&, const TransferOffer&, std::string text) override {
    calls.push_back("text");
    texts.push_back(std::move(text));
  }
  void share_incoming_paste(const proto::Uuid&, const TransferOffer&, const PasteManifest& manifest,
                            std::vector<std::uint8_t> content) override {
    calls.push_back("paste");
    pastes.push_back(PasteItem{manifest, std::move(content)});
  }
  // Keeps the displayed text of the error, so the tests compare the full wording.
  asio::awaitable<void> share_record_transfer_failure(const proto::Uuid&, TransferOffer,
                                                      ShareError error) override {
    calls.push_back("failure");
    failures.push_back(error.display());
    co_return;
  }
  // Only the exact string "true" switches it on; an absent setting or "TRUE" leaves it off.
  bool share_slatebox_enabled() override {
    return read_setting("slatebox_enabled") == std::optional<std::string>("true");
  }
  // Recording the call lets a test prove that trust was never looked up, for instance when a
  // paired key already settled the offer. A key without an entry in owners has no known owner.
  asio::awaitable<std::optional<proto::Uuid>> resolve_peer_trust(const PeerKey& key) override {
    calls.push_back("resolve");
    const auto found = owners.find(key);
    co_return found == owners.end() ? std::nullopt : std::optional<proto::Uuid>(found->second);
  }
  bool paste_receiver_installed() override { return paste_receiver; }
  fs::path data_dir() override { return data_dir_; }
  // The answer comes from the real lookup on the database, so a dropped table shows up here as a
  // failed lookup. with_identity_store runs its callback before it returns, so facts is filled
  // when it is read.
  PairedDeviceFacts paired_devices(const PeerKey& proven_key,
                                   const proto::Uuid& claimed_device_id) override {
    std::optional<PairedDeviceFacts> facts;
    with_identity_store([&](identity::IdentityStore& store) {
      facts = routing_paired_devices(store, proven_key, claimed_device_id);
    });
    return std::move(*facts);
  }
  // Empty while nobody is signed in, and then no sender can be an own device.
  asio::awaitable<std::optional<proto::Uuid>> signed_in_user() override {
    auto guard = co_await session.lock();
    co_return guard->has_value() ? std::optional<proto::Uuid>((*guard)->user_id) : std::nullopt;
  }
  // Counted instead of added to calls, so the expected call lists stay the same for each rule
  // while a test can still check that the setting was read exactly once.
  asio::awaitable<std::optional<std::string>> own_devices_setting() override {
    ++own_devices_reads;
    co_return read_setting("auto_accept_own_devices");
  }
  // Three answers are kept apart: empty for a user who is no contact, false for a contact without
  // automatic trust, true for one with it.
  asio::awaitable<std::optional<bool>> contact_auto_trust(const proto::Uuid& owner) override {
    auto guard = co_await contacts.read();
    const auto found = guard->find(owner);
    co_return found == guard->end() ? std::nullopt : std::optional<bool>(found->second);
  }
  std::optional<std::string> auto_accept_save_dir_setting() override {
    return read_setting("auto_accept_save_dir");
  }
  asio::awaitable<fs::path> current_save_dir() override {
    auto guard = co_await save_dir_.read();
    co_return *guard;
  }
  asio::thread_pool& blocking_pool() override { return pool_; }

  // Holds the store's mutex while the callback runs. The mutex is not recursive, so a callback
  // must not call this or read_setting again.
  void with_identity_store(const std::function<void(identity::IdentityStore&)>& use) {
    std::lock_guard lock(store_mutex_);
    use(store_);
  }
  // A failed read and a missing setting both come back empty, so callers cannot tell them apart.
  std::optional<std::string> read_setting(std::string_view key) {
    std::optional<std::string> value;
    with_identity_store([&](identity::IdentityStore& store) {
      auto read = identity::identity_store_get_setting(store, key);
      if (read) value = std::move(*read);
    });
    return value;
  }
  // A failed assertion here leaves only the lambda. The failure is recorded, but the calling test
  // goes on.
  void set_setting(std::string_view key, std::string_view value) {
    with_identity_store([&](identity::IdentityStore& store) {
      ASSERT_TRUE(identity::identity_store_set_setting(store, key, value));
    });
  }
  // Called from plain test code, which cannot wait for the asynchronous lock, so it tries once and
  // fails the assertion if a routing task holds the session. Use it before routing starts.
  void sign_in_as(const proto::Uuid& user) {
    auto guard = session.try_lock();
    ASSERT_TRUE(guard);
    **guard = identity::AuthTokens{"access", "refresh", "me@example.org", user};
  }
  // Takes the write lock in one try as well. A second call for the same user overwrites the
  // earlier flag.
  void add_contact(const proto::Uuid& user, bool auto_trust) {
    auto guard = contacts.try_write();
    ASSERT_TRUE(guard);
    (**guard)[user] = auto_trust;
  }
  // Writes the row first and then sets its auto-accept flag by device id. A false flag is still a
  // pairing, just not one that accepts by itself.
  void pair(std::string_view device_id, const PeerKey& key, bool auto_accept) {
    with_identity_store([&](identity::IdentityStore& store) {
      ASSERT_TRUE(identity::identity_store_upsert_paired_device(store, device_id, key));
      ASSERT_TRUE(identity::identity_store_set_auto_accept(store, device_id, auto_accept));
    });
  }
  // Makes the next paired-device query fail with an error, which routing has to treat differently
  // from a query that finds nothing.
  void break_paired_devices() {
    with_identity_store([&](identity::IdentityStore& store) {
      ASSERT_TRUE(store.connection().execute_batch("DROP TABLE paired_devices"));
    });
  }
  bool claimed(const proto::Uuid& id) const { return claimed_.contains(id); }
  // Moves the handle out to the caller and removes the entry, so the id no longer counts as
  // pending. A caller that ignores the result drops the handle.
  std::optional<OfferDecisionHandle> take_pending(const proto::Uuid& id) {
    auto found = pending.find(id);
    if (found == pending.end()) return std::nullopt;
    OfferDecisionHandle handle = std::move(found->second);
    pending.erase(found);
    return handle;
  }
  // Names the folder without creating it, so a test can check that it does not exist.
  fs::path staging_root() const { return data_dir_ / "staging"; }

  std::vector<std::string> calls;
  int own_devices_reads = 0;
  std::vector<std::string> failures;
  std::vector<std::string> texts;
  std::vector<PasteItem> pastes;
  std::optional<fs::path> accepted_into;
  std::optional<proto::Uuid> continued;
  std::optional<IncomingAcceptHandle> accepted_handle;
  std::map<PeerKey, proto::Uuid> owners;
  // Off by default: clipboard items are rejected until a test switches it on.
  bool paste_receiver = false;
  std::map<proto::Uuid, OfferDecisionHandle> pending;
  rt::AsyncMutex<std::optional<identity::AuthTokens>> session;
  rt::AsyncRwLock<std::map<proto::Uuid, bool>> contacts;

 private:
  // Static because it runs in the constructor's initializer list, before the store exists. A
  // failed open throws, so a host never exists without a working store.
  static identity::IdentityStore open_store(const fs::path& dir) {
    auto opened = identity::identity_store_open(dir / "identity.db");
    if (!opened) throw std::runtime_error(opened.error().display());
    return std::move(*opened);
  }

  fs::path data_dir_;
  rt::AsyncRwLock<fs::path> save_dir_;
  std::set<proto::Uuid> claimed_;
  std::mutex store_mutex_;
  identity::IdentityStore store_;
  // Declared last so that it is destroyed first: the pool's destructor stops and joins its threads
  // while the store and its mutex still exist.
  asio::thread_pool pool_{2};
};

// An offer as a receiver hands it over, with the receiver's ends kept by the test.
struct OfferEnds {
  // Splits each channel in two. The offer gets the decision sender and a progress subscription,
  // while the decision receiver and the progress sender stay here.
  explicit OfferEnds(TransferOffer offer, PeerKey proven = kProven) : progress(TransferProgress{}) {
    auto [sender, receiver] = rt::oneshot<TransferDecision>();
    decision.emplace(std::move(receiver));
    incoming.emplace(IncomingOffer{std::move(offer),
                                   std::nullopt,
                                   std::nullopt,
                                   {},
                                   progress.subscribe(),
                                   rt::CancelToken{},
                                   proven,
                                   std::move(sender),
                                   Transport::Tcp});
  }
  // Works once, as it leaves incoming empty. A test that needs checkpoint, acceptance or nonce
  // fields has to set them through incoming before this call.
  IncomingOffer take() {
    IncomingOffer out = std::move(*incoming);
    incoming.reset();
    return out;
  }
  // "accept {folder}", "reject", "none" (not decided, channel open) or "dropped".
  std::string decided() {
    auto got = decision->try_recv();
    if (got) {
      return got->kind == TransferDecision::Kind::Accept ? "accept " + got->save_dir.string()
                                                         : "reject";
    }
    // Empty means that something still holds the sending half, such as a handle in the host's
    // pending map. Any other error is reported as "dropped".
    return got.error().kind == rt::OneshotError::Kind::Empty ? "none" : "dropped";
  }

  ProgressSender progress;
  std::optional<rt::OneshotReceiver<TransferDecision>> decision;
  std::optional<IncomingOffer> incoming;
};

// Returns only when routing has ended. An accepted text would wait here for progress that nobody
// sends, so such an offer goes through route_with_receive.
void route(const std::shared_ptr<RecordingHost>& host, IncomingOffer incoming) {
  testing::run_to_end(route_incoming_offer(host, std::move(incoming)));
}

// The messages logged under routing's two targets, in order.
std::vector<std::string> routing_messages(const log::ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& entry : capture.events()) {
    // Entries of other targets are left out, so logging elsewhere cannot upset the exact
    // comparisons of message lists.
    if (entry.target == kRoutingLogTarget || entry.target == kShareModuleLogTarget) {
      out.push_back(entry.message);
    }
  }
  return out;
}

class IncomingRouting : public ::testing::Test {
 protected:
  // The folder comes before the host, which opens its database in it, and so also outlives the
  // host.
  test::TempDir dir_{"veltrino-routing"};
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>(dir_.path());
  log::ScopedCapture capture_;
};

constexpr std::string_view kSpoof =
    "paired device id claimed but verified key does not match the pinned key; treating as "
    "untrusted (possible spoof or key rotation)";

// One row of the rule table. accepted chooses between an automatic accept and an offer left
// waiting for the user, trust_resolved says whether the owner of the key is looked up, and
// messages is the complete expected log in order.
struct RuleCase {
  std::string name;
  std::function<void(RecordingHost&)> setup;
  bool accepted;
  bool trust_resolved;
  std::vector<std::string> messages;
};

// The rows follow the order of the rules. A paired key with auto-accept settles the offer without
// a trust lookup; otherwise the owner of the proven key is resolved, and the own-device rule is
// tried before the contact rule. What no rule accepts is left pending.
TEST_F(IncomingRouting, AutoAcceptRulesDecideAnOrdinaryFileOffer) {
  const std::string spoof(kSpoof);
  const std::vector<RuleCase> cases = {
      {"paired key with auto-accept, no trust resolution",
       [](RecordingHost& h) { h.pair("desk", kProven, true); },
       true,
       false,
       {"auto-accept: paired device with auto-accept enabled",
        "auto-accepted from trusted sender"}},
      {"paired key without auto-accept falls to the own-device rule",
       [](RecordingHost& h) {
         // A pairing without auto-accept is no refusal. The calls become claim, history, resolve,
         // auto_accepted, release, because the own-device rule still accepts.
         h.pair("desk", kProven, false);
         h.owners[kProven] = kOwner;
         h.sign_in_as(kOwner);
       },
       true,
       true,
       {"auto-accept: own-device transfer", "auto-accepted from trusted sender"}},
      {"claimed id pinned to another key is only a warning",
       [](RecordingHost& h) { h.pair(proto::uuid_to_string(kSender), key_of(0x44), true); },
       false,
       true,
       {spoof}},
      {"claimed id pinned to another key, trusted contact owner",
       [](RecordingHost& h) {
         // The auto-accept flag belongs to key 0x44, not to the proven 0x33, so it gives this
         // sender nothing. The accept comes from the contact who owns the proven key.
         h.pair(proto::uuid_to_string(kSender), key_of(0x44), true);
         h.owners[kProven] = kSomeoneElse;
         h.add_contact(kSomeoneElse, true);
       },
       true,
       true,
       {spoof, "auto-accepted from trusted sender"}},
      {"own device, setting absent",
       [](RecordingHost& h) {
         h.owners[kProven] = kOwner;
         h.sign_in_as(kOwner);
       },
       true,
       true,
       {"auto-accept: own-device transfer", "auto-accepted from trusted sender"}},
      {"own device, setting \"False\"",
       [](RecordingHost& h) {
         h.owners[kProven] = kOwner;
         h.sign_in_as(kOwner);
         // The comparison is case-sensitive: "False" does not switch the rule off, only "false" in
         // the next row does.
         h.set_setting("auto_accept_own_devices", "False");
       },
       true,
       true,
       {"auto-accept: own-device transfer", "auto-accepted from trusted sender"}},
      {"own device, setting \"false\", even as a trusted contact",
       [](RecordingHost& h) {
         h.owners[kProven] = kOwner;
         h.sign_in_as(kOwner);
         // The own-device rule has the last word for an own device. With the setting off, the
         // offer goes to the user although the same owner is also a trusted contact, and the
         // rule's message is logged even though nothing is accepted.
         h.add_contact(kOwner, true);
         h.set_setting("auto_accept_own_devices", "false");
       },
       false,
       true,
       {"auto-accept: own-device transfer"}},
      {"owner signed out is no own device",
       [](RecordingHost& h) { h.owners[kProven] = kOwner; },
       false,
       true,
       {}},
      {"contact with auto_trust",
       [](RecordingHost& h) {
         // The owner differs from the signed-in user, so the own-device rule does not apply and
         // the contact's flag decides.
         h.owners[kProven] = kSomeoneElse;
         h.sign_in_as(kOwner);
         h.add_contact(kSomeoneElse, true);
       },
       true,
       true,
       {"auto-accepted from trusted sender"}},
      {"contact without auto_trust",
       [](RecordingHost& h) {
         h.owners[kProven] = kSomeoneElse;
         h.add_contact(kSomeoneElse, false);
       },
       false,
       true,
       {}},
      {"no owner", [](RecordingHost&) {}, false, true, {}},
      {"failed paired lookup goes on with the trust rules",
       [](RecordingHost& h) {
         // A lookup error counts as no pairing: it is logged, and the trust rules can still accept
         // the offer.
         h.break_paired_devices();
         h.owners[kProven] = kSomeoneElse;
         h.add_contact(kSomeoneElse, true);
       },
       true,
       true,
       {"auto-accept: failed to check paired-device store", "auto-accepted from trusted sender"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("veltrino-routing-rule");
    auto host = std::make_shared<RecordingHost>(dir.path());
    c.setup(*host);
    // Cleared after the setup, so that the list compared below holds only what routing logged.
    capture_.clear();
    OfferEnds ends(offer_named("photo.jpg"));
    route(host, ends.take());

    const std::string downloads = (dir.path() / "Downloads").string();
    // "none" is the sign of an offer that waits for the user: no decision was sent, but the
    // pending handle keeps the channel open.
    EXPECT_EQ(ends.decided(), c.accepted ? "accept " + downloads : "none");
    std::vector<std::string> expected_calls = {"claim", "history"};
    if (c.trust_resolved) expected_calls.push_back("resolve");
    expected_calls.push_back(c.accepted ? "auto_accepted" : "pending");
    // The claim covers only the routing itself and is released on both paths. For an offer that
    // waits, the pending entry takes over the duplicate check.
    expected_calls.push_back("release");
    EXPECT_EQ(host->calls, expected_calls);
    EXPECT_EQ(routing_messages(capture_), c.messages);
    // auto_accept_own_devices is asked for by the own-device rule only, once.
    const bool own_device_rule = std::find(c.messages.begin(), c.messages.end(),
                                           "auto-accept: own-device transfer") != c.messages.end();
    EXPECT_EQ(host->own_devices_reads, own_device_rule ? 1 : 0);
  }
}

TEST_F(IncomingRouting, TheSpoofWarningNamesTheClaimedId) {
  // The pinned row has auto-accept off, so the warning depends on the mismatch of 0x44 and 0x33
  // alone and not on what the row would have allowed.
  host_->pair(proto::uuid_to_string(kSender), key_of(0x44), false);
  OfferEnds ends(offer_named("photo.jpg"));
  route(host_, ends.take());
  const auto warned = capture_.find(kSpoof);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].target, kShareModuleLogTarget);
  EXPECT_EQ(warned[0].field("claimed_device_id"), proto::uuid_to_string(kSender));
}

// Item names have to match exactly and in the file name. Different case, a trailing space, or an
// item name that appears only in the relative path each leave the offer on the ordinary path,
// where trust is resolved and the user is asked.
TEST_F(IncomingRouting, NamesThatOnlyResembleItemNamesAreOrdinaryFiles) {
  auto in_subfolder = offer_named("notes.txt");
  in_subfolder.relative_path = "clips/.slatebox";
  auto text_in_subfolder = offer_named("notes.txt");
  text_in_subfolder.relative_path = "clips/.veltrino-clipboard";
  const TransferOffer offers[] = {offer_named(".Slatebox"), offer_named(".VELTRINO-CLIPBOARD"),
                                  offer_named(".slatebox "), in_subfolder, text_in_subfolder};
  for (const auto& offer : offers) {
    SCOPED_TRACE(offer.file_name);
    host_->calls.clear();
    // Removes an entry that an earlier pass may have left under this offer's key, since it would
    // make the claim fail. With no such entry nothing happens.
    host_->take_pending(proto::Uuid{offer_identity_key(offer)});
    OfferEnds ends(offer);
    route(host_, ends.take());
    EXPECT_EQ(host_->calls,
              (std::vector<std::string>{"claim", "history", "resolve", "pending", "release"}));
  }
  // Staging is used for texts and clipboard items, so the missing folder confirms that none of
  // these offers was taken for one.
  EXPECT_FALSE(fs::exists(host_->staging_root()));
}

// A setting made up only of whitespace, the ideographic space included, counts as absent. The
// value with text in it is used untrimmed, outer spaces and all.
TEST_F(IncomingRouting, TheAutoAcceptFolderIsTheSettingUnlessItIsBlank) {
  const std::string downloads = (dir_.path() / "Downloads").string();
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, downloads},
      {"", downloads},
      {"  \t ", downloads},
      {"\xE3\x80\x80", downloads},  // an ideographic space
      {"  /srv/in box  ", "  /srv/in box  "},
  };
  for (const auto& [setting, expected] : cases) {
    SCOPED_TRACE(setting.value_or("(absent)"));
    test::TempDir dir("veltrino-routing-folder");
    auto host = std::make_shared<RecordingHost>(dir.path());
    // Pairing with auto-accept makes each case end in an accept, which is what carries the folder
    // back to the test.
    host->pair("desk", kProven, true);
    if (setting) host->set_setting("auto_accept_save_dir", *setting);
    OfferEnds ends(offer_named("photo.jpg"));
    route(host, ends.take());
    // The table's Downloads path lies in the fixture's folder, but each case has a folder of its
    // own, so that value only marks the default and is replaced by the case's real path.
    const std::string folder =
        expected == downloads ? (dir.path() / "Downloads").string() : expected;
    EXPECT_EQ(ends.decided(), "accept " + folder);
    EXPECT_EQ(host->accepted_into, fs::path(folder));
  }
}

// Only a re-offer that continues what was accepted (the engine found its acceptance: the
// same proven key and the same files) resumes without asking; a checkpoint alone, one
// written under another key, or an accepted transfer id whose files changed is asked about.
TEST_F(IncomingRouting, AReofferResumesWithoutAskingOnlyWhenItContinuesWhatWasAccepted) {
  struct Case {
    std::string name;
    bool accepted;
    bool files_changed;
    // The outer optional says whether there is a checkpoint at all, the inner one whether its row
    // holds a key. A row without a key is treated like one with a foreign key: routing warns and
    // asks.
    std::optional<std::optional<PeerKey>> checkpoint_key;
    std::string warning;
    // The acceptance is that of an earlier transfer id (the sender sent again).
    bool under_new_id = false;
  };
  constexpr std::string_view kOtherKey =
      "reconnect offer proven by another key than the checkpoint's; asking the user";
  constexpr std::string_view kChanged =
      "re-offer names other files than the transfer accepted; asking the user";
  const std::vector<Case> cases = {
      {"accepted, same files", true, false, kProven, ""},
      {"accepted, same files, under a new transfer id", true, false, std::nullopt, "", true},
      {"a checkpoint of the same key alone", false, false, kProven, ""},
      {"a checkpoint of another key", false, false, key_of(0x55), std::string(kOtherKey)},
      {"a checkpoint row without a key", false, false, std::optional<PeerKey>(),
       std::string(kOtherKey)},
      {"accepted with other files", false, true, kProven, std::string(kChanged)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("veltrino-routing-resume");
    auto host = std::make_shared<RecordingHost>(dir.path());
    capture_.clear();
    // A clipboard name: a resume takes it whatever its name, a fresh offer would not.
    OfferEnds ends(offer_named(c.accepted ? ".veltrino-clipboard" : "report.pdf"));
    if (c.checkpoint_key) {
      // Only a folder and a key are set here, without an acceptance. Even with the proven key this
      // is not enough to resume.
      ends.incoming->checkpoint_dir = dir.path() / "partial-home";
      ends.incoming->checkpoint_peer_key = *c.checkpoint_key;
    }
    // Differs from the checkpoint's folder, so the decision shows which of the two routing used:
    // the accepted one.
    if (c.accepted) ends.incoming->accepted_dir = dir.path() / "accepted-home";
    ends.incoming->accepted_files_changed = c.files_changed;
    const proto::Uuid earlier = proto::uuid_parse("6a1f0c52-3b7d-4e8a-9c21-5f0e7d9b4a10").value();
    if (c.under_new_id) ends.incoming->continues_transfer_id = earlier;
    route(host, ends.take());
    if (c.accepted) {
      EXPECT_EQ(ends.decided(), "accept " + (dir.path() / "accepted-home").string());
      // A new id gets a row of its own, and the earlier transfer is named to end with it.
      EXPECT_EQ(host->calls,
                c.under_new_id
                    ? (std::vector<std::string>{"claim", "history", "auto_accepted", "release"})
                    : (std::vector<std::string>{"claim", "auto_accepted", "release"}));
      // The earlier id is passed on only when the acceptance belongs to it. Under an unchanged id
      // there is nothing to link, and the field stays empty.
      EXPECT_EQ(host->continued, c.under_new_id ? std::optional(earlier) : std::nullopt);
      EXPECT_EQ(routing_messages(capture_),
                std::vector<std::string>{"auto-accepting reconnected transfer to resume"});
      continue;
    }
    EXPECT_EQ(ends.decided(), "none");
    // The proven key has no owner in these cases, so after the trust lookup the offer ends up
    // waiting for the user.
    EXPECT_EQ(host->calls,
              (std::vector<std::string>{"claim", "history", "resolve", "pending", "release"}));
    EXPECT_TRUE(capture_.find("auto-accepting reconnected transfer to resume").empty());
    for (const auto message : {kOtherKey, kChanged}) {
      const auto warned = capture_.find(message);
      // A warning that the case does not name must be absent. For a case with no warning the empty
      // string equals neither message, so both are checked for absence.
      if (message != c.warning) {
        EXPECT_TRUE(warned.empty()) << message;
        continue;
      }
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].level, log::Level::Warn);
      if (message == kOtherKey) {
        EXPECT_EQ(warned[0].field("claimed_device_id"), proto::uuid_to_string(kSender));
      }
    }
  }
}

TEST_F(IncomingRouting, AStagingFolderThatCannotBeMadeSendsNoDecisionAndRecordsNothing) {
  // A file where the staging folder's parent would be.
  std::ofstream(host_->staging_root()) << "in the way";
  for (const auto* name : {".veltrino-clipboard", ".slatebox"}) {
    SCOPED_TRACE(name);
    host_->calls.clear();
    // Everything a clipboard item needs is in place, so the folder that cannot be made is the only
    // thing left to stop it. The text needs none of this.
    host_->paste_receiver = true;
    host_->set_setting("slatebox_enabled", "true");
    host_->owners[kProven] = kOwner;
    host_->sign_in_as(kOwner);
    OfferEnds ends(offer_named(name));
    const proto::Uuid id{offer_identity_key(ends.incoming->offer)};
    route(host_, ends.take());
    // The sending half went away unused: the sender gets neither an accept nor a reject from
    // routing.
    EXPECT_EQ(ends.decided(), "dropped");
    EXPECT_TRUE(host_->failures.empty());
    EXPECT_EQ(host_->calls.back(), "release");
    // The claim is given back on this path too; otherwise a later offer of the same transfer would
    // be skipped as a duplicate.
    EXPECT_FALSE(host_->claimed(id));
  }
  // The capture is not cleared between the two passes, so one hit for each message means that each
  // item logged its own failure once.
  EXPECT_EQ(capture_.find("failed to create text staging dir").size(), 1u);
  EXPECT_EQ(capture_.find("failed to create paste staging dir").size(), 1u);
}

TEST_F(IncomingRouting, AClipboardItemWithoutAPasteReceiverIsRejectedBeforeTrustIsResolved) {
  // The setting, the owner and the sign-in all allow the item, which leaves the missing paste
  // receiver as the only reason for the reject.
  host_->set_setting("slatebox_enabled", "true");
  host_->owners[kProven] = kOwner;
  host_->sign_in_as(kOwner);
  OfferEnds ends(offer_named(".slatebox"));
  route(host_, ends.take());
  EXPECT_EQ(ends.decided(), "reject");
  // Neither "resolve" nor "history" appears: the paste receiver is checked before any trust
  // lookup, and a rejected item leaves no history row.
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"claim", "release"}));
  EXPECT_EQ(capture_.find("rejecting paste (non-own device or no PasteReceiver installed)").size(),
            1u);
}

TEST_F(IncomingRouting, ClipboardItemsNeedTheSettingAndTheSignedInOwner) {
  struct Case {
    std::string name;
    std::optional<std::string> setting;
    bool signed_in;
  };
  // Each case spoils one condition and keeps the others: the setting is missing, the setting is
  // not exactly "true", or nobody is signed in to match the owner.
  const std::vector<Case> cases = {
      {"setting absent", std::nullopt, true},
      {"setting in capitals", "TRUE", true},
      {"signed out", "true", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("veltrino-routing-paste");
    auto host = std::make_shared<RecordingHost>(dir.path());
    host->paste_receiver = true;
    host->owners[kProven] = kOwner;
    if (c.setting) host->set_setting("slatebox_enabled", *c.setting);
    if (c.signed_in) host->sign_in_as(kOwner);
    OfferEnds ends(offer_named(".slatebox"));
    route(host, ends.take());
    EXPECT_EQ(ends.decided(), "reject");
    // The reject comes before anything is created on disk.
    EXPECT_FALSE(fs::exists(dir.path() / "staging"));
  }
}

// The receive of an accepted item: waits for the decision, then plays `ending` on the
// progress channel after writing `content` into the accepted folder.
enum class Ending { Completed, Failed, CancelledThenGone, Gone };

// Takes the ends by reference, so they have to outlive the coroutine; route_with_receive ensures
// that by running it to its end.
asio::awaitable<void> receive_item(OfferEnds& ends, std::string item_name,
                                   std::vector<std::uint8_t> content, Ending ending) {
  auto decision = co_await ends.decision->recv();
  // Without an accept there is no folder to write to, so the coroutine stops and leaves the
  // progress channel as it is.
  if (!decision || decision->kind != TransferDecision::Kind::Accept) co_return;
  {
    // The stream lives in its own block, so the file is flushed and closed before a final state is
    // sent. Routing reads the file once it sees Completed and must find all of it.
    std::ofstream out(decision->save_dir / item_name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
  }
  TransferProgress value;
  // Sent before each ending to show that a state in between does not end routing's wait.
  value.state = proto::TransferState{proto::TransferState::Kind::Transferring, {}};
  ends.progress.send(value);
  switch (ending) {
    case Ending::Completed:
      value.state = proto::TransferState{proto::TransferState::Kind::Completed, {}};
      ends.progress.send(value);
      break;
    case Ending::Failed:
      value.state = proto::TransferState::failed("hash mismatch");
      ends.progress.send(value);
      break;
    // Cancelled does not end the wait by itself. Routing goes on only when the publisher
    // disappears below, and then reports a lost connection.
    case Ending::CancelledThenGone:
      value.state = proto::TransferState{proto::TransferState::Kind::Cancelled, {}};
      ends.progress.send(value);
      break;
    case Ending::Gone:
      break;
  }
  // The receive's publisher goes with the receive.
  ends.progress = ProgressSender(TransferProgress{});
}

// Plays both sides of one item and returns when both have ended. Use it for items that routing
// accepts and then waits for.
void route_with_receive(const std::shared_ptr<RecordingHost>& host, OfferEnds& ends,
                        std::string item_name, std::vector<std::uint8_t> content, Ending ending) {
  // The coroutine reads its captures after it has been suspended, so the lambda and the arguments
  // have to live until run_to_end returns.
  auto both = [&]() -> asio::awaitable<void> {
    // The two have to run together: the receive waits for routing's decision, and routing then
    // waits for the receive's progress. One after the other, the first would never end.
    auto [routed, received] = co_await rt::join(route_incoming_offer(host, ends.take()),
                                                receive_item(ends, item_name, content, ending));
    (void)routed;
    (void)received;
  };
  testing::run_to_end(both());
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST_F(IncomingRouting, ATextFromAnyPeerReachesTheModuleAndLeavesNoStagingFolder) {
  // No pairing, owner or sign-in is set up. A text needs none of them, as the call list without
  // "resolve" confirms below.
  OfferEnds ends(offer_named(".veltrino-clipboard", 11));
  route_with_receive(host_, ends, ".veltrino-clipboard", bytes_of("hello there"),
                     Ending::Completed);
  EXPECT_EQ(host_->texts, std::vector<std::string>{"hello there"});
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"claim", "text", "release"}));
  // The staging root stays, but the folder made in it for this item is gone.
  EXPECT_TRUE(fs::is_empty(host_->staging_root()));
  const auto logged = capture_.find("received text message");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("sender"), "laptop");
  EXPECT_EQ(logged[0].field("len"), "11");
}

TEST_F(IncomingRouting, AnItemWhoseReceiveDoesNotCompleteIsRecordedAsFailed) {
  // In the last case the transfer itself completes and only the read fails, because the byte 0xff
  // cannot occur in UTF-8. The others fail while routing waits, and so log a different message.
  struct Case {
    std::string name;
    Ending ending;
    std::vector<std::uint8_t> content;
    std::string failure;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"cancelled after the accept", Ending::CancelledThenGone, bytes_of("hi"),
       "connection lost: the receive ended without reporting a result", "text transfer failed"},
      {"receive gone", Ending::Gone, bytes_of("hi"),
       "connection lost: the receive ended without reporting a result", "text transfer failed"},
      {"receive failed", Ending::Failed, bytes_of("hi"), "protocol error: hash mismatch",
       "text transfer failed"},
      {"not UTF-8",
       Ending::Completed,
       {0xff, 0xfe, 0x41},
       "I/O error: stream did not contain valid UTF-8",
       "failed to read text transfer after completion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("veltrino-routing-text");
    auto host = std::make_shared<RecordingHost>(dir.path());
    capture_.clear();
    OfferEnds ends(offer_named(".veltrino-clipboard", 2));
    route_with_receive(host, ends, ".veltrino-clipboard", c.content, c.ending);
    EXPECT_EQ(host->failures, std::vector<std::string>{c.failure});
    EXPECT_TRUE(host->texts.empty());
    EXPECT_EQ(capture_.find(c.message).size(), 1u);
    // The item's staging folder is removed after a failure just as after a success.
    EXPECT_TRUE(fs::is_empty(dir.path() / "staging"));
    EXPECT_EQ(host->calls.back(), "release");
  }
}

TEST_F(IncomingRouting, TextsUpToTheLimitAreReceivedAndLargerOnesRejectedBeforeStaging) {
  // The limit is inclusive: a text of exactly this size is received in full, and one byte more is
  // rejected.
  const std::uint64_t limit = kStagedItemLimit;
  {
    OfferEnds ends(offer_named(".veltrino-clipboard", limit));
    route_with_receive(host_, ends, ".veltrino-clipboard", std::vector<std::uint8_t>(limit, 'a'),
                       Ending::Completed);
    ASSERT_EQ(host_->texts.size(), 1u);
    EXPECT_EQ(host_->texts[0].size(), limit);
  }
  host_->calls.clear();
  // The first text left the staging root behind. Without it, the check below proves that the
  // rejected offers never got as far as staging.
  fs::remove_all(host_->staging_root());
  const TransferOffer over = offer_named(".veltrino-clipboard", limit + 1);
  // A batch announcing more in its manifest than its first file is judged by the sum.
  auto batch = offer_named(".slatebox", 3);
  // The sizes add up to 3 + (limit - 2) = limit + 1, one over the limit, although the offer's own
  // file size is only 3.
  batch.manifest = {{".slatebox", 3}, {"b", limit - 2}};
  for (const auto& offer : {over, batch}) {
    SCOPED_TRACE(offer.file_name);
    host_->calls.clear();
    capture_.clear();
    OfferEnds ends(offer);
    // No paste receiver is installed for the batch, yet the warning it logs is the one about size,
    // so the size is checked before the clipboard rules.
    route(host_, ends.take());
    EXPECT_EQ(ends.decided(), "reject");
    EXPECT_EQ(host_->calls, (std::vector<std::string>{"claim", "release"}));
    EXPECT_FALSE(fs::exists(host_->staging_root()));
    EXPECT_TRUE(host_->failures.empty());
    const auto warned = capture_.find("rejecting text or clipboard item over the size limit");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("size"), std::to_string(limit + 1));
    EXPECT_EQ(warned[0].field("limit"), std::to_string(limit));
    EXPECT_EQ(warned[0].field("sender"), "laptop");
  }
}

TEST_F(IncomingRouting, AStagedItemLargerThanAnnouncedFailsTheRead) {
  // The receive wrote more than the offer said: the read stops past the limit.
  const fs::path file = dir_.path() / "item";
  // The temporary stream closes at the end of this statement, so all nine bytes are in the file
  // before it is read.
  std::ofstream(file, std::ios::binary) << std::string(9, 'x');
  // Nine bytes against a limit of 8 give InvalidData and no shortened content. With a limit of 9
  // the same file is read completely.
  const auto over = routing_read_staged_item(file, 8);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), proto::IoErrorKind::InvalidData);
  const auto exact = routing_read_staged_item(file, 9);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 9u);
}

// Builds a clipboard item as it lies on disk: the header's length as four bytes, highest first,
// then the header, then the body. The 47-byte header used below gives 00 00 00 2f, followed by the
// JSON and the copied text.
std::vector<std::uint8_t> paste_file(std::string_view header, std::string_view body) {
  std::vector<std::uint8_t> out;
  const auto n = static_cast<std::uint32_t>(header.size());
  out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST_F(IncomingRouting, AnOwnDevicesClipboardItemIsDecodedAndDelivered) {
  host_->paste_receiver = true;
  host_->set_setting("slatebox_enabled", "true");
  host_->owners[kProven] = kOwner;
  host_->sign_in_as(kOwner);
  OfferEnds ends(offer_named(".slatebox", 40));
  route_with_receive(host_, ends, ".slatebox",
                     paste_file(R"({"version":1,"content_type":"text","mime":null})", "copied"),
                     Ending::Completed);
  ASSERT_EQ(host_->pastes.size(), 1u);
  EXPECT_EQ(host_->pastes[0].manifest.content_type, "text");
  EXPECT_EQ(host_->pastes[0].body, bytes_of("copied"));
  EXPECT_TRUE(fs::is_empty(host_->staging_root()));

  host_->pastes.clear();
  OfferEnds broken(offer_named(".slatebox", 2));
  // A different nonce sets this offer apart from the first one, which had the same name.
  broken.incoming->offer.send_nonce.fill(0x43);
  // Two bytes cannot even hold the four-byte header length, so decoding fails. The receive
  // completed, but the item is recorded as a failure and not delivered.
  route_with_receive(host_, broken, ".slatebox", {0, 0}, Ending::Completed);
  EXPECT_TRUE(host_->pastes.empty());
  EXPECT_EQ(
      host_->failures,
      std::vector<std::string>{
          "protocol error: invalid paste payload: paste payload too short for header length"});
}

// Two receiver sessions offering the same transfer at once, each over its own connection,
// with one routing task per handed-over offer as the share module's loop starts them.
TEST_F(IncomingRouting, TwoRecordsWithOneKeyLeaveOneOfThemWithoutADecision) {
  // The context below stores plain pointers to this pool, the clock and the failure store, so all
  // three are declared before it and have to outlive the sessions.
  asio::thread_pool blocking(2);
  asio::io_context io;
  rt::SteadyClock clock;
  FailureStore failures;
  auto context = std::make_shared<ReceiveContext>(ReceiveContext{&blocking, &clock, &failures});
  auto opened = resume_state_open(dir_.path() / "transfer_state.db");
  ASSERT_TRUE(opened);
  ResumeStateStore store = *opened;
  const auto receiver = testing::identity_from(3);
  const auto sender = testing::identity_from(7);
  const TransferOffer offer = offer_named("photo.jpg");
  // Both senders use this id and the same offer, so the two sessions hand over offers with one
  // identity key.
  const proto::Uuid frame_id{{1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16}};

  struct Side {
    std::pair<MemoryPeerStream, MemoryPeerStream> ends = memory_peer_stream_pair();
    std::shared_ptr<rt::testing::Outcome<tl::expected<void, ShareError>>> session;
    std::optional<testing::ScriptedSender> scripted;
  };
  // The coroutines below hold pointers into a Side. Keeping each on the heap means its address
  // stays the same when the vector grows.
  std::vector<std::unique_ptr<Side>> sides;
  for (int i = 0; i < 2; ++i) {
    auto side = std::make_unique<Side>();
    auto queue = rt::bounded_queue<IncomingOffer>(1);
    ReceiverSessionInputs inputs{std::make_unique<testing::BorrowedStream>(side->ends.second),
                                 {},
                                 receiver,
                                 ReceiveSettings{},
                                 context,
                                 store,
                                 std::move(queue.first),
                                 nullptr,
                                 std::nullopt};
    Side* raw = side.get();
    // The lambda captures nothing and takes its inputs as parameters, because parameters are moved
    // into the coroutine's frame while captures would die with the temporary lambda.
    side->session = rt::testing::start(
        io,
        [](ReceiverSessionInputs in, Side* s) -> asio::awaitable<tl::expected<void, ShareError>> {
          auto result = co_await receiver_session(std::move(in));
          // Closes the session's outgoing direction once it is done, so that the peer reading it
          // comes to an end.
          s->ends.second.outgoing().finish();
          co_return result;
        }(std::move(inputs), raw));
    auto host = host_;
    // Stands in for the module's loop: it waits for one offer from this session and starts its
    // routing. If the session ends without handing one over, there is nothing to do.
    rt::testing::start(io,
                       [](rt::QueueReceiver<IncomingOffer> offers,
                          std::shared_ptr<RecordingHost> h) -> asio::awaitable<void> {
                         auto incoming = co_await offers.recv();
                         if (!incoming) co_return;
                         // Detached, so this coroutine can finish while routing runs on under the
                         // same executor, beside the other session's routing.
                         asio::co_spawn(co_await asio::this_coro::executor,
                                        route_incoming_offer(h, std::move(*incoming)),
                                        asio::detached);
                       }(std::move(queue.second), host));
    side->scripted.emplace(side->ends.first, *sender, clock, frame_id);
    rt::testing::start(io,
                       [](testing::ScriptedSender* s, TransferOffer o) -> asio::awaitable<void> {
                         if (!co_await s->handshake()) co_return;
                         co_await s->offer(o);
                         co_await s->drain();
                         s->close();
                       }(&*side->scripted, offer));
    sides.push_back(std::move(side));
  }

  const auto ended = [&] {
    int count = 0;
    for (const auto& side : sides)
      count += side->session->done ? 1 : 0;
    return count;
  };
  // Until one session has ended and the other's offer waits for the user.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The test thread runs the event loop itself, one handler or 20 milliseconds at a time, and
  // checks the condition in between. The deadline turns a hang into a failed assertion below.
  while ((ended() < 1 || host_->pending.size() < 1) && std::chrono::steady_clock::now() < give_up) {
    io.run_one_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(ended(), 1);
  ASSERT_EQ(host_->pending.size(), 1u);
  for (const auto& side : sides) {
    // Which of the two loses the claim is not fixed, so the check goes to whichever session has
    // ended.
    if (!side->session->done) continue;
    ASSERT_TRUE(side->session->value.has_value());
    ASSERT_FALSE(*side->session->value);
    // Routing skipped the duplicate without deciding, so its session sees the channel close and
    // ends with this error instead of a Reject.
    EXPECT_EQ(side->session->value->error().display(), "protocol error: decision channel dropped");
  }
  EXPECT_EQ(capture_.find("skipping duplicate incoming transfer").size(), 1u);
  // The refused claim is never released.
  EXPECT_EQ(std::count(host_->calls.begin(), host_->calls.end(), "claim"), 2);
  EXPECT_EQ(std::count(host_->calls.begin(), host_->calls.end(), "release"), 1);
  // The waiting one is answered; its session then ends with the Reject sent.
  auto waiting = host_->take_pending(proto::Uuid{offer_identity_key(offer)});
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(transfer_decision_deliver(*waiting));
  // A handle answers once; a second delivery reports false.
  EXPECT_FALSE(transfer_decision_deliver(*waiting));
  // Uses the same deadline as the first wait, so the two loops together stay within about 20
  // seconds.
  while (ended() < 2 && std::chrono::steady_clock::now() < give_up) {
    io.run_one_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(ended(), 2);
  for (const auto& side : sides)
    side->ends.first.outgoing().finish();
  // Lets the remaining coroutines, such as the scripted senders, run out while the objects they
  // point to still exist, and before the store is shut down and the pool joined.
  io.run_for(std::chrono::milliseconds(200));
  resume_state_shutdown(store);
  blocking.join();
}

TEST_F(IncomingRouting, AnAbortedRoutingTaskReleasesItsClaim) {
  OfferEnds ends(offer_named(".veltrino-clipboard"));
  const proto::Uuid id{offer_identity_key(ends.incoming->offer)};
  asio::io_context io;
  // Runs on a loop of its own, so the test can stop halfway and abort the task while it waits.
  auto task = rt::spawn(io.get_executor(), route_incoming_offer(host_, ends.take()));
  // Accepted, now waiting for the receive to end.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Taking the accept out of the channel shows that routing has got past its decision. No progress
  // is ever sent, so it cannot finish by itself.
  while (!ends.decision->try_recv() && std::chrono::steady_clock::now() < give_up) {
    io.run_one_for(std::chrono::milliseconds(20));
  }
  // Gives routing the chance to reach its wait, so the abort hits a task that holds both a claim
  // and a staged item.
  rt::testing::settle(io);
  EXPECT_TRUE(host_->claimed(id));
  task.abort();
  // The abort takes effect while the loop runs, so the claim can only be checked after this.
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(host_->claimed(id));
  // There is no "failure" entry: an aborted task gives back its claim without recording the
  // transfer as failed.
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"claim", "release"}));
}

TEST(RouteWaitReceiveResult, EndsOnCompletedOrFailedAndWaitsThroughEveryOtherState) {
  using Kind = proto::TransferState::Kind;
  // Rejected does not end the wait either, although nothing follows it. Like Paused and Verifying,
  // it leads to the lost-connection error once the sender is gone.
  const std::vector<std::pair<std::vector<proto::TransferState>, std::string>> cases = {
      {{{Kind::Transferring, {}}, {Kind::Completed, {}}}, "ok"},
      {{{Kind::Transferring, {}}, proto::TransferState::failed("x")}, "protocol error: x"},
      {{{Kind::Rejected, {}}}, "connection lost: the receive ended without reporting a result"},
      {{{Kind::Paused, {}}, {Kind::Verifying, {}}},
       "connection lost: the receive ended without reporting a result"},
  };
  for (const auto& [states, expected] : cases) {
    SCOPED_TRACE(expected);
    // Held by pointer so that it can be destroyed before the wait begins, which is how a receive
    // that has ended looks to routing.
    auto sender = std::make_unique<ProgressSender>(TransferProgress{});
    ProgressReceiver receiver = sender->subscribe();
    for (const auto& state : states) {
      TransferProgress value;
      value.state = state;
      sender->send(value);
    }
    // All states are sent and the sender is gone before the wait starts, so a final Completed or
    // Failed still has to be seen after the channel has closed, ahead of the lost-connection
    // error.
    sender.reset();
    const auto result = testing::run_to_end(route_wait_receive_result(std::move(receiver)));
    EXPECT_EQ(result ? "ok" : result.error().display(), expected);
  }
}

}  // namespace
}  // namespace orb::share
