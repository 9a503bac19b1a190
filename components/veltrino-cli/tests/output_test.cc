// The renderers' exact texts, human and JSON, in English and German.
#include "orb/cli/output.h"

#include <gtest/gtest.h>

#include <map>

#include "orb/cli/console.h"
#include "orb/proto/ipc_decode.h"
#include "orb/proto/json_reader.h"
#include "tables.h"

namespace orb::cli {
namespace {

using i18n::Language;

// LC_ALL over LC_MESSAGES over LANG; a value that names no language is passed over.
TEST(Output, TheLocaleIsTheFirstVariableThatNamesALanguage) {
  using Variables = std::map<std::string, std::string, std::less<>>;
  // An empty value, "C", "POSIX" and a byte that is not UTF-8 each count as naming no language, so
  // the search falls through to LANG. With LANG alone set to "C" nothing is left and the result is
  // nullopt.
  const struct {
    Variables variables;
    std::optional<std::string> locale;
  } cases[] = {
      {{}, std::nullopt},
      {{{"LANG", "de_DE.UTF-8"}}, "de_DE.UTF-8"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}}, "fr_FR.UTF-8"},
      {{{"LANG", "de_DE"}, {"LC_MESSAGES", "fr_FR"}, {"LC_ALL", "es_ES"}}, "es_ES"},
      {{{"LANG", "de_DE"}, {"LC_ALL", ""}}, "de_DE"},
      {{{"LANG", "de_DE"}, {"LC_ALL", "C"}}, "de_DE"},
      {{{"LANG", "de_DE"}, {"LC_MESSAGES", "POSIX"}}, "de_DE"},
      {{{"LANG", "de_DE"}, {"LC_ALL", "\xff"}}, "de_DE"},
      {{{"LANG", "C"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const Variables& variables = c.variables;
    // The returned view points into the case's own map, which outlives the call. The map's
    // transparent std::less<> lets find take the string_view without building a string.
    const auto lookup = [&variables](std::string_view name) -> std::optional<std::string_view> {
      auto found = variables.find(name);
      if (found == variables.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(cli_locale_from(lookup), c.locale) << (c.locale ? *c.locale : "none");
  }
}

TEST(Output, UptimeSizesAndNames) {
  // Units appear from the largest one that is not zero, and the smaller ones stay even at zero:
  // 3599 s is 59 * 60 + 59, while 3600 s prints as "1h 0m 0s".
  const std::vector<std::pair<std::uint64_t, std::string>> uptimes = {
      {59, "59s"}, {60, "1m 0s"}, {3599, "59m 59s"}, {3600, "1h 0m 0s"}};
  for (const auto& [seconds, text] : uptimes)
    EXPECT_EQ(cli_uptime_text(seconds), text);
  // The unit is chosen before rounding, so 1048575 bytes stay in KB and their 1023.999 prints as
  // "1024.0 KB". 1280 bytes are exactly 1.25 KB, and the tie goes to the even digit, "1.2".
  const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
      {0, "0 B"},       {1023, "1023 B"},       {1024, "1.0 KB"},    {1280, "1.2 KB"},
      {1536, "1.5 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}};
  for (const auto& [bytes, text] : sizes)
    EXPECT_EQ(cli_history_size(bytes), text) << bytes;
  // Seconds are padded to two digits and minutes are not: 65 s is "1:05".
  for (const auto& [seconds, text] : std::vector<std::pair<std::uint64_t, std::string>>{
           {600, "10:00"}, {65, "1:05"}, {59, "0:59"}, {0, "0:00"}}) {
    EXPECT_EQ(cli_countdown_text(seconds), text);
  }
  // The special names are matched with their exact case, so ".Slatebox" comes back unchanged where
  // ".slatebox" turns into "Paste".
  EXPECT_EQ(cli_offer_display_name(".veltrino-clipboard"), "Text");
  EXPECT_EQ(cli_offer_display_name(".slatebox"), "Paste");
  EXPECT_EQ(cli_offer_display_name(".Slatebox"), ".Slatebox");
}

TEST(Output, ProgressLines) {
  // A total of 0 must give 0.0% and not the result of a division by zero.
  proto::TransferProgress zero;
  EXPECT_EQ(cli_progress_text(zero, false), "\r0.0% (0/0 bytes) 0.0 MB/s Idle    ");
  proto::TransferProgress half;
  half.state.kind = proto::TransferState::Kind::Transferring;
  // The two counts differ on purpose, to show which one each part uses. Percentage and byte count
  // follow the confirmed 500 of 1000, hence 50.0%, while the ETA follows the transferred 600:
  // (1000 - 600) / 100 = 4 s.
  half.bytes_transferred = 600;
  half.bytes_confirmed = 500;
  half.total_bytes = 1000;
  half.speed_bps = 100;
  EXPECT_EQ(cli_progress_text(half, false),
            "\r50.0% (500/1000 bytes) 0.0 MB/s ETA 4s Transferring    ");
  // Without a speed there is no ETA to compute, so that part drops out of the line.
  half.speed_bps = 0;
  EXPECT_EQ(cli_progress_text(half, false), "\r50.0% (500/1000 bytes) 0.0 MB/s Transferring    ");
  // The reason is quoted in the line, so quotes inside it have to come out escaped.
  half.state = proto::TransferState::failed("bad \"x\"");
  EXPECT_NE(cli_progress_text(half, false).find("Failed(\"bad \\\"x\\\"\")"), std::string::npos);
}

// A line that overwrites a longer one blanks all of it out; a longer one needs nothing.
TEST(Output, AProgressLineCoversTheLongerLineBeforeIt) {
  // Carries the width of the line on screen from one call to the next; 0 means nothing is drawn
  // yet, so the first line comes back as it is.
  std::size_t drawn = 0;
  const std::string transferring = "\r50.0% (500/1000 bytes) 3.2 MB/s ETA 14s Transferring    ";
  EXPECT_EQ(cli_progress_redraw(transferring, drawn), transferring);
  // The leading carriage return takes no column, hence the 1 taken off: 56 columns here.
  EXPECT_EQ(drawn, transferring.size() - 1);
  const std::string completed = "\r100.0% (1000/1000 bytes) 0.0 MB/s Completed    ";
  // The new line fills 47 columns, so 9 blanks are added to cover the 56 before it. The width then
  // stays at 56, since the blanks count as drawn.
  const std::string redrawn = cli_progress_redraw(completed, drawn);
  EXPECT_EQ(redrawn, completed + std::string(transferring.size() - completed.size(), ' '));
  EXPECT_EQ(drawn, transferring.size() - 1);
  // Characters count, not bytes.
  std::size_t german = 0;
  (void)cli_progress_redraw("\r0.0% (0/7 Bytes) 0.0 MB/s Größe", german);
  // ö and ß take two bytes each in UTF-8, so counting bytes would give 33.
  EXPECT_EQ(german, 31u);
}

TEST(Output, FailureReportAdviceAndChain) {
  proto::FailureRecord record;
  record.chain = {"outer", "inner"};
  proto::Diagnosis diagnosis;
  // Keys that no catalog holds show up in the text as themselves, which keeps this check
  // independent of the real wording.
  diagnosis.title_key = "no.such.title";
  diagnosis.body_key = "no.such.body";
  diagnosis.actions = {proto::action::OpenSettings{"network"}, proto::action::SendLogs{}};
  const std::string text =
      cli_transfer_failure_text(record, diagnosis, false, Language::English, true);
  // The "Try:" line names only the settings action although sending logs is in the list too. Each
  // link of the chain is indented two spaces deeper than the one before.
  EXPECT_NE(
      text.find(
          " — no.such.title\nno.such.body\nTry: Open settings\nError chain:\n  outer\n    inner\n"),
      std::string::npos)
      << text;
  // With sending logs as the sole action, the advice is the sentence about the diag command.
  diagnosis.actions = {proto::action::SendLogs{}};
  EXPECT_EQ(cli_print_failure_actions(diagnosis, Language::German),
            "Führe `veltrino diag` aus, um Protokolle zu senden.");
  diagnosis.actions = {proto::action::CheckSameNetwork{}};
  EXPECT_EQ(cli_print_failure_actions(diagnosis, Language::English),
            "Check both devices are on the same network");
  // An empty chain leaves out its heading as well.
  record.chain.clear();
  EXPECT_EQ(cli_transfer_failure_text(record, diagnosis, false, Language::English, true)
                .find("Error chain"),
            std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(cli_transfer_failure_text(record, diagnosis, true, Language::English, false)
                .rfind("{\"diagnosis\":{", 0),
            0u);
}

TEST(Output, DeviceTablesInBothLanguages) {
  proto::IpcDevice laptop;
  laptop.display_name = "Laptop";
  laptop.addresses = {"198.18.0.11", "fd00::11"};
  // A carriage return and an escape sequence in a name could move the cursor or clear the
  // terminal. The table must show U+FFFD in place of each control character; the printable "[2J"
  // stays.
  proto::IpcDevice evil;
  evil.display_name = "a\rb\x1b[2J";
  EXPECT_EQ(cli_devices_text({laptop}, false, Language::English),
            "NAME                 ADDRESSES\n" + std::string(60, '-') +
                "\nLaptop               198.18.0.11, fd00::11\n");
  EXPECT_EQ(cli_devices_text({}, false, Language::German), "Keine Geräte gefunden.\n");
  // With JSON asked for, an empty list is still a JSON array and not the sentence, so a program
  // can parse it.
  EXPECT_EQ(cli_devices_text({}, true, Language::German), "[]\n");
  // The literal is split before "b" because a hex escape takes in every hex digit that follows it,
  // and "b" is one.
  EXPECT_NE(cli_devices_text({evil}, false, Language::English)
                .find("a\xEF\xBF\xBD"
                      "b\xEF\xBF\xBD[2J"),
            std::string::npos);
  EXPECT_EQ(cli_format_two_part_line(10, laptop),
            "10) Laptop               [local]     198.18.0.11, fd00::11");
}

TEST(Output, PairedTableRelativeTimes) {
  // A negative age, a time ahead of the clock, reads as "just now". Otherwise whole units are cut
  // off, not rounded up: 90 s is one minute.
  const std::vector<std::pair<std::int64_t, std::string>> ages = {
      {-5, "just now"}, {59, "just now"}, {90, "1m ago"}, {3600, "1h ago"}, {86400 * 3, "3d ago"}};
  for (const auto& [age, text] : ages)
    EXPECT_EQ(cli_relative_time(1000000 - age, 1000000, Language::English), text);
  EXPECT_EQ(cli_relative_time(0, 90, Language::German), "vor 1 Min.");
  proto::IpcPairedDevice device;
  device.display_name = "Laptop";
  device.auto_accept = true;
  device.paired_at = 0;
  // The current time is passed in as 30, so a device paired at 0 is 30 s old and still under a
  // minute.
  EXPECT_EQ(cli_paired_table_text({device}, 30, Language::German),
            "NAME                 AUTO-ANNAHME GEKOPPELT\n" + std::string(52, '-') +
                "\nLaptop               An           gerade eben\n");
}

TEST(Output, StatusLinesInGerman) {
  proto::ipc_response::Snapshot reply;
  reply.snapshot.display_name = "Box";
  reply.snapshot.connectivity = "online";
  reply.snapshot.health.uptime_secs = 3600;
  // One and a half times 1048576 bytes, for "1.5 MB".
  reply.snapshot.health.memory_rss_bytes = 1048576 * 3 / 2;
  EXPECT_EQ(cli_status_text(reply, false, Language::German),
            "Gerät:         Box\n0 Geräte gefunden\nVerbindung:    online\nLaufzeit:      1h 0m "
            "0s\nSpeicher:      1.5 MB\n");
  // A reply that is not a snapshot has no human text, but its JSON is printed all the same.
  EXPECT_EQ(cli_status_text(proto::ipc_response::Ok{}, false, Language::English), "");
  EXPECT_EQ(cli_status_text(proto::ipc_response::Ok{}, true, Language::English),
            "{\"type\":\"ok\"}\n");
}

// A device whose announcement the responder refused says so under its visibility; a
// service of an earlier build sends no such member, and its snapshot still reads.
TEST(Output, StatusSaysWhyTheDeviceIsNotAnnounced) {
  proto::ipc_response::Snapshot reply;
  reply.snapshot.display_name = "Box";
  reply.snapshot.visibility = "everyone";
  const std::string before = cli_status_text(reply, false, Language::English);
  EXPECT_EQ(before.find("announced"), std::string::npos);
  std::string encoded;
  proto::ipc_response_to_json(encoded, reply);
  // Without a failure the member is left out of the JSON altogether, and decoding must still give
  // back an equal reply.
  EXPECT_EQ(encoded.find("announce_failure"), std::string::npos);
  auto value = proto::parse_json_value(encoded);
  ASSERT_TRUE(value);
  auto decoded = proto::ipc_response_from_value(*value);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, proto::IpcResponse(reply));

  reply.snapshot.announce_failure =
      "service registration failed: failed to register service: TXT entry longer than 255 bytes";
  const std::string text = cli_status_text(reply, false, Language::English);
  EXPECT_NE(text.find("Visibility:    everyone\nNot announced on the local network: service "
                      "registration failed: failed to register service: TXT entry longer than "
                      "255 bytes\n"),
            std::string::npos)
      << text;
  // Emptied so that the parse below sees the second reply alone.
  encoded.clear();
  proto::ipc_response_to_json(encoded, reply);
  value = proto::parse_json_value(encoded);
  ASSERT_TRUE(value);
  decoded = proto::ipc_response_from_value(*value);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, proto::IpcResponse(reply));
}

TEST(Output, HistoryLinesAndContacts) {
  proto::TransferHistoryEntry entry;
  entry.file_name = "report.pdf";
  entry.direction = "incoming";
  entry.peer_name = "Laptop";
  entry.file_size = 2048;
  entry.status = "rejected";
  EXPECT_EQ(cli_print_history(entry, Language::English),
            "  report.pdf <- Laptop (2.0 KB) [rejected]");
  // The direction is compared with its exact case: "incoming" gave the arrow "<-", while
  // "Incoming" falls to "->".
  entry.direction = "Incoming";
  entry.file_name = ".veltrino-clipboard";
  entry.error_code = "net.timeout";
  EXPECT_EQ(cli_print_history(entry, Language::English),
            "  Text -> Laptop (2.0 KB) [rejected] — net.timeout");
  // A stored diagnosis puts its translated title first and moves the code into parentheses.
  entry.diagnosis_json =
      R"({"title_key":"cli.label.device","body_key":"b","params":{},"actions":[],"blame":"bug","report":false})";
  EXPECT_EQ(cli_print_history(entry, Language::German),
            "  Text -> Laptop (2.0 KB) [rejected] — Gerät (net.timeout)");
  // With no error code the reason is gone entirely, although the diagnosis is still set.
  entry.error_code.reset();
  EXPECT_EQ(cli_print_history(entry, Language::English), "  Text -> Laptop (2.0 KB) [rejected]");

  proto::Contact contact;
  // Longer than the table's column: the address must be neither cut nor run into the next value.
  contact.email = std::string(40, 'a');
  contact.auto_trust = true;
  EXPECT_EQ(cli_contacts_text({contact}, true, Language::English),
            "[{\"auto_trust\":true,\"email\":\"" + contact.email + "\"}]\n");
  EXPECT_EQ(cli_contacts_text({contact}, false, Language::German),
            "E-MAIL                                 VERTRAUEN\n" + std::string(48, '-') + "\n" +
                contact.email + " Ja\n");
  EXPECT_EQ(cli_contacts_text({}, true, Language::English), "[]\n");
}

TEST(Pick, AnswersToThePrompt) {
  struct Case {
    std::string line;
    std::variant<std::size_t, std::string> expected;
  };
  // Blanks, line ends and a leading plus are accepted, and the answer stays counted from 1. "0" is
  // a number outside the range and gets the range message, while "-1" does not count as a number.
  // 21 nines exceed 64 bits and must be refused, not wrapped.
  const std::vector<Case> cases = {
      {"2\r\n", std::size_t{2}},
      {" +3 ", std::size_t{3}},
      {"0", std::string("selection must be between 1 and 3, got 0")},
      {"-1", std::string("'-1' is not a valid selection")},
      {"1.5", std::string("'1.5' is not a valid selection")},
      {"two", std::string("'two' is not a valid selection")},
      {"+", std::string("'+' is not a valid selection")},
      {std::string(21, '9'),
       std::string("'" + std::string(21, '9') + "' is not a valid selection")},
      {"", std::string("no selection entered")},
  };
  for (const auto& c : cases) {
    auto parsed = cli_parse_pick(c.line, 3);
    if (std::holds_alternative<std::size_t>(c.expected)) {
      ASSERT_TRUE(parsed) << c.line;
      EXPECT_EQ(*parsed, std::get<std::size_t>(c.expected));
    } else {
      ASSERT_FALSE(parsed) << c.line;
      EXPECT_EQ(parsed.error(), std::get<std::string>(c.expected));
    }
  }
}

TEST(ClipboardFile, EachTextGetsAPrivateFolderOfItsOwn) {
  // Neither of the two levels exists yet, so the call has to create the parents too. The process
  // id keeps test runs at the same time apart.
  const auto base = std::filesystem::temp_directory_path() /
                    ("vcli-clip-" + std::to_string(::getpid())) / "deeper";
  auto first = cli_clipboard_file(base, "");
  auto second = cli_clipboard_file(base, "hi");
  ASSERT_TRUE(first && second);
  // Both files bear the same name, so the paths can differ only in their folders.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->filename(), ".veltrino-clipboard");
  // An empty text still gets a file, of length 0.
  EXPECT_EQ(std::filesystem::file_size(*first), 0u);
  EXPECT_EQ(
      std::filesystem::status(first->parent_path()).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_all);
  std::filesystem::remove_all(base.parent_path());
}

}  // namespace
}  // namespace orb::cli
