// Checks over the two catalogue files as they are compiled in: their exact
// layout, that both hold the same keys in the same order, the keys of every
// area, the English texts that are fixed, the texts whose spaces matter, and
// that every German text has the placeholders of its English one.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "message_format.h"
#include "orb/i18n/catalogue.h"
#include "orb/proto/utf8.h"

namespace orb::i18n {
namespace {

// One member line with its escapes undone. A vector of these keeps the file's order and any
// repeated key, both of which the parsed map would lose.
struct Member {
  std::string key;
  std::string text;
};

// Reads one file by its layout alone: "{", one `  "key": "text",` line per
// member (the last without the comma), "}" and a final line feed. Any other
// line fails the test.
std::vector<Member> members_by_layout(Language language) {
  const std::string_view document = catalogue_document(language);
  const std::string code(language_code(language));
  std::vector<Member> members;
  // These are EXPECTs, so a layout fault is reported and reading goes on; a caller may get a
  // partial list from a test that has already failed.
  EXPECT_TRUE(document.starts_with("{\n")) << code;
  EXPECT_TRUE(document.ends_with("\n}\n")) << code;
  EXPECT_EQ(document.find('\r'), std::string_view::npos) << code;
  EXPECT_EQ(document.find('\t'), std::string_view::npos) << code;
  EXPECT_FALSE(document.starts_with("\xef\xbb\xbf")) << code;
  EXPECT_TRUE(proto::utf8_is_valid(document)) << code;

  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < document.size();) {
    const std::size_t end = document.find('\n', at);
    // Text after the last line feed is not a line; the check for the closing "}" and its line feed
    // above reports that case.
    if (end == std::string_view::npos) break;
    lines.push_back(document.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() < 2) {
    ADD_FAILURE() << code << " has too few lines";
    return members;
  }
  // The first and last lines are the braces, so members run from index 1 to size - 2. The guard
  // above keeps at least those two lines present.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    // The member just before the closing brace, the one that must not end in a comma.
    const bool last = i + 2 == lines.size();
    const auto where = code + " line " + std::to_string(i + 1) + ": " + std::string(line);
    if (!last) {
      if (!line.ends_with(',')) ADD_FAILURE() << where << " lacks its comma";
      // Cuts only a comma that is there, so a line lacking one is reported once and its closing
      // quote survives for the member check.
      line.remove_suffix(line.ends_with(',') ? 1 : 0);
    }
    // Keys never hold quotes or escapes, so the first `": "` ends the key.
    const std::size_t colon = line.find("\": \"");
    if (!line.starts_with("  \"") || colon == std::string_view::npos || !line.ends_with('"')) {
      ADD_FAILURE() << where << " is not a member line";
      continue;
    }
    // For the line   "a.b": "Hi" (13 characters with its two leading spaces) colon is 6: the key
    // is the 3 characters from 3, and the text starts at 10 and is 13 - 6 - 5 = 2 characters long,
    // leaving out the closing quote.
    Member member{std::string(line.substr(3, colon - 3)), {}};
    const std::string_view raw = line.substr(colon + 4, line.size() - colon - 5);
    for (std::size_t at = 0; at < raw.size(); ++at) {
      if (raw[at] == '"') ADD_FAILURE() << where << " has an unescaped quote";
      if (raw[at] != '\\') {
        // The escapes are undone by hand rather than by the JSON reader, so that comparing the two
        // results checks one against the other.
        member.text += raw[at];
      } else if (at + 1 < raw.size() && (raw[at + 1] == '"' || raw[at + 1] == 'n')) {
        member.text += raw[at + 1] == 'n' ? '\n' : '"';
        // Steps over the escaped character; otherwise the quote in an escaped quote would be
        // reported as unescaped on the next pass.
        ++at;
      } else {
        ADD_FAILURE() << where << " has an escape other than \\\" and \\n";
      }
    }
    members.push_back(std::move(member));
  }
  return members;
}

// The placeholder names (with "plural" marked) and the number of "#" in plural
// bodies: what a translation must keep.
struct Shape {
  // A multiset, so a translation may reorder placeholders but must use each as often as the
  // English text does.
  std::multiset<std::string> placeholders;
  std::size_t hashes = 0;
};

// Walks a message and adds what it finds to shape, calling itself for plural bodies. "{count,
// plural, one {# item} other {# items}}" adds "count,plural", "branch one" and "branch other", and
// two hashes.
void collect_shape(std::string_view message, bool in_plural, Shape& shape) {
  for (std::size_t at = 0; at < message.size(); ++at) {
    // Outside a plural body "#" is ordinary text to the formatter, so a translation may add or
    // drop it there.
    if (message[at] == '#' && in_plural) ++shape.hashes;
    if (message[at] != '{') continue;
    std::size_t depth = 0;
    std::size_t close = at;
    // Counts braces as the formatter's matching_brace does, which is local to its own source file.
    // Without a closing brace, close ends at the size and the content is the rest of the message.
    for (; close < message.size(); ++close) {
      if (message[close] == '{') ++depth;
      if (message[close] == '}' && --depth == 0) break;
    }
    const std::string_view content = message.substr(at + 1, close - at - 1);
    const std::size_t comma = content.find(',');
    const std::size_t plural = content.find("plural");
    // "plural" must come after the first comma, so a placeholder whose name merely contains the
    // word stays a plain one.
    if (comma != std::string_view::npos && plural != std::string_view::npos && plural > comma) {
      shape.placeholders.insert(std::string(content.substr(0, comma)) + ",plural");
      for (const auto& branch :
           parse_plural_branches(content.substr(content.find(',', plural) + 1))) {
        const auto* category = std::get_if<CategorySelector>(&branch.selector);
        // Exact branches are recorded without their number, so "=0" and "=1" look alike here.
        shape.placeholders.insert(category ? "branch " + category->name : "branch =");
        collect_shape(branch.body, true, shape);
      }
    } else {
      // The content goes in untrimmed: "{ name }" and "{name}" count as different although the
      // formatter treats them alike.
      shape.placeholders.insert(std::string(content));
    }
    // Continues after the closing brace; the branches were already walked by the recursive calls,
    // and scanning them again would count their placeholders twice.
    at = close;
  }
}

Shape shape_of(std::string_view message) {
  Shape shape;
  collect_shape(message, false, shape);
  return shape;
}

// Holds the line reader and the JSON parser against each other: both must find the same keys with
// the same texts, none of them empty.
TEST(CatalogueFiles, AreLaidOutOneMemberPerLineAndParse) {
  for (const Language language : {Language::English, Language::German}) {
    const auto members = members_by_layout(language);
    const auto parsed = catalogue_from_json(catalogue_document(language));
    // Must stop the test here, since the lines below use the parsed map.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    // The map keeps one entry per key while members keeps one per line, so a repeated key makes
    // the map smaller.
    ASSERT_EQ(parsed->size(), members.size()) << language_code(language) << " repeats a key";
    for (const auto& member : members) {
      const auto found = parsed->find(member.key);
      ASSERT_NE(found, parsed->end()) << member.key;
      EXPECT_EQ(found->second, member.text) << member.key;
      EXPECT_FALSE(member.text.empty()) << member.key;
    }
    // std::string compares characters as unsigned bytes, which is also the order of the Catalogue
    // map. Equal neighbours would pass, but the size check above has already ruled out repeats.
    EXPECT_TRUE(std::is_sorted(members.begin(), members.end(),
                               [](const Member& a, const Member& b) { return a.key < b.key; }))
        << language_code(language) << " keys are not in ascending byte order";
  }
}

TEST(CatalogueFiles, HoldTheSameKeysInTheSameOrder) {
  const auto english = members_by_layout(Language::English);
  const auto german = members_by_layout(Language::German);
  ASSERT_EQ(english.size(), german.size());
  for (std::size_t i = 0; i < english.size(); ++i) {
    // Stops at the first difference, because one missing key shifts all later members and would
    // report each of them.
    ASSERT_EQ(english[i].key, german[i].key) << "member " << i;
  }
}

TEST(CatalogueFiles, GermanKeepsThePlaceholdersOfEnglish) {
  const auto english = load_catalogues(Language::English);
  const auto german = load_catalogues(Language::German);
  for (const auto& [key, text] : english) {
    const auto found = german.find(key);
    // A missing key is left to the test of equal keys, so it is not reported twice.
    if (found == german.end()) continue;
    const Shape expected = shape_of(text);
    const Shape got = shape_of(found->second);
    EXPECT_EQ(got.placeholders, expected.placeholders) << key;
    EXPECT_EQ(got.hashes, expected.hashes) << key;
  }
}

TEST(CatalogueFiles, OnlyTheSignedOutPlaceholderBreaksLines) {
  for (const Language language : {Language::English, Language::German}) {
    for (const auto& [key, text] : load_catalogues(language)) {
      // The one text allowed to span lines; it is skipped, not required to hold a line feed.
      if (key == "tui.placeholder.accountSignedOut") continue;
      EXPECT_EQ(text.find('\n'), std::string::npos) << language_code(language) << " " << key;
    }
  }
}

struct AreaCount {
  std::string_view area;
  std::size_t keys;
};

// An area is the part of a key before its first dot, so "cli.auth.passwordPrompt" counts under
// "cli". Adding or removing a key in the catalogues means changing its number here; the numbers
// sum to 1390, the size expected of each catalogue.
constexpr AreaCount kAreas[] = {
    {"account", 10},     {"action", 8},       {"app", 31},      {"appSwitcher", 3},
    {"cam", 164},        {"cli", 115},        {"common", 45},   {"contacts", 11},
    {"device", 27},      {"diag", 4},         {"dropzone", 15}, {"error", 219},
    {"fileManager", 18}, {"fileType", 9},     {"header", 7},    {"health", 13},
    {"history", 19},     {"incoming", 8},     {"install", 4},   {"intent", 3},
    {"keyboard", 13},    {"language", 3},     {"nav", 5},       {"notify", 24},
    {"onboarding", 31},  {"pair", 24},        {"paste", 132},   {"pasteOnboarding", 2},
    {"pasteOverlay", 4}, {"pasteStandby", 4}, {"popup", 7},     {"sendText", 5},
    {"settings", 119},   {"share", 11},       {"standby", 4},   {"status", 13},
    {"transfer", 25},    {"tray", 11},        {"tui", 165},     {"update", 5},
    {"veltrino", 3},     {"visibility", 6},   {"web", 26},      {"webOnboarding", 13},
    {"widget", 2},
};

TEST(CatalogueFiles, HoldEveryAreaWithItsNumberOfKeys) {
  std::map<std::string, std::size_t, std::less<>> expected;
  std::size_t total = 0;
  for (const auto& [area, keys] : kAreas) {
    // A second row for the same area would be ignored here while total still grew, so the size
    // check would then fail.
    expected.emplace(area, keys);
    total += keys;
  }
  for (const Language language : {Language::English, Language::German}) {
    const auto catalogue = load_catalogues(language);
    EXPECT_EQ(catalogue.size(), total) << language_code(language);
    std::map<std::string, std::size_t, std::less<>> found;
    // Counts whatever areas the catalogue holds, not only the listed ones, so comparing the maps
    // also catches an area unknown to the table.
    for (const auto& [key, text] : catalogue)
      ++found[key.substr(0, key.find('.'))];
    EXPECT_EQ(found, expected) << language_code(language);
  }
}

// Each failure code has a title and a body; some also have them per context.
TEST(CatalogueFiles, HoldExactlyTheFailureKeysOfEveryCode) {
  const std::string_view plain_codes[] = {
      "auth.invalid_credentials",
      "auth.network",
      "auth.server_error",
      "auth.token_expired",
      "cam.camera_failed",
      "cam.connect_timeout",
      "cam.degraded",
      "cam.desktop_camera_failed",
      "cam.desktop_ended",
      "cam.desktop_no_video",
      "cam.desktop_offline",
      "cam.desktop_receiver_off",
      "cam.desktop_unreachable",
      "cam.helper_crashed",
      "cam.helper_unresponsive",
      "cam.key_mismatch",
      "cam.no_permission",
      "cam.not_paired",
      "cam.relay_unavailable",
      "cam.runtime_start_failed",
      "cam.session_lost",
      "cam.sink_failed",
      "cam.stream_stalled",
      "cam.unexpected",
      "cam.usb_failed",
      "cam.version_mismatch",
      "connect.relay_required",
      "discovery.bluetooth_off",
      "discovery.bluetooth_unavailable",
      "discovery.mdns_failed",
      "discovery.registration_failed",
      "pairing.peer_left",
      "pairing.pin_conflict",
      "pairing.pin_expired",
      "pairing.pin_invalid",
      "pairing.pin_used",
      "pairing.timeout",
      "pairing.too_many_attempts",
      "pairing.words_mismatch",
      "paste.apply_failed",
      "paste.core_not_ready",
      "paste.instance_key_changed",
      "paste.mailbox_open_failed",
      "paste.mailbox_too_large",
      "paste.mailbox_unknown_sender",
      "paste.mailbox_unreachable",
      "paste.no_reachable_devices",
      "paste.not_signed_in",
      "paste.staging_failed",
      "paste.sync_disabled",
      "paste.watch_failed",
      "relay_denied",
      "signal.protocol",
      "signal.server_unreachable",
      "signal.token_rejected",
      "subsystem.process_crashed",
      "subsystem.respawn_exhausted",
      "subsystem.stalled",
      "subsystem.unavailable",
      "transfer.busy_partial",
      "transfer.cancelled",
      "transfer.cancelled_by_peer",
      "transfer.crypto",
      "transfer.database",
      "transfer.hash_mismatch",
      "transfer.invalid_path",
      "transfer.io",
      "transfer.not_found",
      "transfer.peer_gone",
      "transfer.protocol",
      "transfer.recipient_mismatch",
      "transfer.rejected",
      "transfer.save_dir_denied",
      "transfer.save_dir_full",
      "transfer.too_large_for_browser",
      "transfer.version_mismatch",
      "unknown",
      "version_skew",
  };
  // Codes with extra texts per context. Each context adds a title and a body of its own beside the
  // general pair of the code, which must exist as well.
  const std::pair<std::string_view, std::vector<std::string_view>> codes_with_contexts[] = {
      {"connect.all_methods_failed", {"peer_gone", "still_visible"}},
      {"connect.ice_failed", {"peer_gone", "still_visible"}},
      {"connect.no_addresses", {"peer_gone", "still_visible"}},
      {"connect.quic_failed", {"peer_gone", "still_visible"}},
      {"connect.relay_allocation_failed", {"peer_gone", "still_visible"}},
      {"connect.sdp_failed", {"peer_gone", "still_visible"}},
      {"connect.signaling_lost", {"server_unreachable"}},
      {"connect.tcp_failed", {"peer_gone", "still_visible"}},
      {"connect.timeout", {"peer_gone", "still_visible"}},
      {"transfer.connection_lost",
       {"network_changed", "peer_gone", "still_visible", "while_deciding"}},
  };
  // The one key here that is not half of a title and body pair. With 78 plain codes, 10 codes with
  // contexts and 21 contexts there are 109 pairs, so 218 keys and this one make the 219 of the
  // "error" row in kAreas.
  std::set<std::string> expected = {"error.cam.reported"};
  const auto add_pair = [&](std::string stem) {
    expected.insert("error." + stem + ".title");
    expected.insert("error." + stem + ".body");
  };
  for (std::string_view code : plain_codes)
    add_pair(std::string(code));
  for (const auto& [code, contexts] : codes_with_contexts) {
    add_pair(std::string(code));
    for (std::string_view context : contexts) {
      // For "connect.timeout" and "peer_gone" this expects "error.connect.timeout.peer_gone.title"
      // and the matching ".body".
      add_pair(std::string(code) + "." + std::string(context));
    }
  }
  for (const Language language : {Language::English, Language::German}) {
    std::set<std::string> found;
    for (const auto& [key, text] : load_catalogues(language)) {
      if (key.starts_with("error.")) found.insert(key);
    }
    // Equality works in both directions: a code without its texts fails, and so does a text left
    // behind after its code was removed from the lists.
    EXPECT_EQ(found, expected) << language_code(language);
  }
}

TEST(CatalogueFiles, EnglishHoldsTheFixedTextsByteForByte) {
  // The included file supplies the entries of this initialiser, so it must hold only key and text
  // pairs that fit between the braces.
  const std::map<std::string_view, std::string_view> fixed = {
#include "fixed_english_texts.inc"
  };
  const auto english = load_catalogues(Language::English);
  // One direction only: a fixed text must stand in the catalogue unchanged, while the catalogue
  // may hold other texts as long as they have no placeholder.
  for (const auto& [key, text] : fixed) {
    const auto found = english.find(key);
    ASSERT_NE(found, english.end()) << key;
    EXPECT_EQ(found->second, text) << key;
  }
  // Every placeholder of the catalogue is in a fixed text: none was invented.
  for (const auto& [key, text] : english) {
    if (text.find('{') != std::string::npos) {
      EXPECT_TRUE(fixed.contains(key)) << key << " holds a placeholder: " << text;
    }
  }
}

// The service sends no failure reports, so no failure text may tell the user one was
// sent. (The camera keys belong to another program's texts kept in the same files.)
TEST(CatalogueFiles, NoFailureTextClaimsAReportWasSent) {
  const std::pair<Language, std::string_view> claims[] = {
      {Language::English, "reported"}, {Language::German, "wurde gemeldet"}};
  for (const auto& [language, claim] : claims) {
    for (const auto& member : members_by_layout(language)) {
      if (!member.key.starts_with("error.") || member.key.starts_with("error.cam.")) continue;
      // A plain, case-sensitive substring search, so a longer word containing the claim, such as
      // "unreported", fails too.
      EXPECT_EQ(member.text.find(claim), std::string::npos)
          << language_code(language) << " " << member.key << ": " << member.text;
    }
  }
}

// Holds each plural found to the argument name "count" and to exactly the branches "one" and
// "other", in that order.
TEST(CatalogueFiles, PluralsCountOneThenOther) {
  for (const Language language : {Language::English, Language::German}) {
    for (const auto& [key, text] : load_catalogues(language)) {
      for (std::size_t at = text.find(", plural, "); at != std::string::npos;
           at = text.find(", plural, ", at + 1)) {
        EXPECT_TRUE(text.substr(0, at).ends_with("{count")) << key;
        std::vector<std::string> selectors;
        // 10 is the length of ", plural, ". The rest still holds the placeholder's closing brace
        // and the text behind it: after "one {a} other {b}} left" the parser takes "}" for a
        // selector, meets "l" instead of "{" and stops, so two branches come back.
        const std::string_view rest = std::string_view(text).substr(at + 10);
        for (const auto& branch : parse_plural_branches(rest)) {
          const auto* category = std::get_if<CategorySelector>(&branch.selector);
          // An exact branch becomes "=", which matches neither expected name and so makes the
          // comparison fail.
          selectors.push_back(category ? category->name : "=");
        }
        EXPECT_EQ(selectors, (std::vector<std::string>{"one", "other"}))
            << language_code(language) << " " << key;
      }
    }
  }
}

TEST(CatalogueFiles, SpacesAtTheEdgesOnlyWhereTextsAreJoinedOrPrompt) {
  // The keys whose text may begin or end with a space. The list works both ways: an unlisted text
  // with such a space fails, and so does a listed text that has lost its own.
  const std::set<std::string_view> spaced = {
      "cli.auth.confirmPasswordPrompt",
      "cli.auth.passwordPrompt",
      "cli.history.failureSuffix",
      "cli.pair.sasPrompt",
      "cli.pick.prompt",
      "cli.receive.acceptPrompt",
      "tui.account.none",
      "tui.account.signedInAs",
      "tui.banner.disconnected",
      "tui.confirm.confirmSuffix",
      "tui.devices.thisAccount",
      "tui.incoming.acceptSuffix",
      "tui.incoming.file",
      "tui.incoming.from",
      "tui.incoming.size",
      "tui.modal.incomingTitle",
      "tui.pinSas.matchSuffix",
  };
  for (const Language language : {Language::English, Language::German}) {
    const auto catalogue = load_catalogues(language);
    for (const auto& [key, text] : catalogue) {
      const bool edge = text.starts_with(' ') || text.ends_with(' ');
      EXPECT_EQ(edge, spaced.contains(key)) << language_code(language) << " " << key;
    }
    // A missing key reads as an empty text, so the checks below report a failure instead of
    // dereferencing end().
    const auto text = [&](std::string_view key) {
      const auto found = catalogue.find(key);
      return found == catalogue.end() ? std::string() : found->second;
    };
    for (std::string_view prompt :
         {"cli.auth.confirmPasswordPrompt", "cli.auth.passwordPrompt", "cli.pair.sasPrompt",
          "cli.pick.prompt", "cli.receive.acceptPrompt", "tui.confirm.confirmSuffix"}) {
      // Exactly one space at the end, which keeps the typed answer apart from the prompt.
      EXPECT_TRUE(text(prompt).ends_with(' ') && !text(prompt).ends_with("  ")) << prompt;
    }
    EXPECT_TRUE(text("cli.history.failureSuffix").starts_with(" — "));
    // Together with the next line this asks for exactly two spaces at the end: the first wants at
    // least two, the second forbids a third.
    EXPECT_TRUE(text("tui.account.signedInAs").ends_with("  "));
    EXPECT_FALSE(text("tui.account.signedInAs").ends_with("   "));
    EXPECT_TRUE(text("tui.account.none").starts_with("  "));
    EXPECT_TRUE(text("tui.devices.thisAccount").starts_with("  "));
    for (std::string_view both_ends : {"tui.incoming.acceptSuffix", "tui.pinSas.matchSuffix",
                                       "tui.modal.incomingTitle", "tui.banner.disconnected"}) {
      // At least one space on each side; the number is not fixed here.
      EXPECT_TRUE(text(both_ends).starts_with(' ') && text(both_ends).ends_with(' ')) << both_ends;
    }
  }
}

TEST(CatalogueFiles, GermanLabelsLineUpAndPromptsAnswerInTheirLanguage) {
  const auto german = load_catalogues(Language::German);
  const auto english = load_catalogues(Language::English);
  // The three labels are padded to the same width of 7 characters, so that the values after them
  // start in one column. "Größe: " is 9 bytes long because two of its letters take two bytes each,
  // so the width must be counted in characters.
  const std::pair<std::string_view, std::string_view> labels[] = {
      {"tui.incoming.file", "Datei: "},
      {"tui.incoming.from", "Von:   "},
      {"tui.incoming.size", "Größe: "},
  };
  for (const auto& [key, text] : labels)
    EXPECT_EQ(german.at(std::string(key)), text);
  // The letter offered differs by language, "j" in German and "y" in English, with the refusing
  // "N" as the capital in both.
  EXPECT_TRUE(german.at("cli.receive.acceptPrompt").ends_with("[j/N] "));
  EXPECT_TRUE(english.at("cli.receive.acceptPrompt").ends_with("[y/N] "));
  // This German prompt, unlike the one above, must show a "y" standing alone between spaces.
  EXPECT_NE(german.at("cli.pair.sasPrompt").find(" y "), std::string::npos);
  // Each language is named in itself, so the German catalogue also says "English" and not a
  // translated name.
  EXPECT_EQ(german.at("language.en"), "English");
  EXPECT_EQ(german.at("language.de"), "Deutsch");
}

}  // namespace
}  // namespace orb::i18n
