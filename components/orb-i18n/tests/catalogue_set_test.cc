/*
 * Checks how a lookup moves between two message catalogues and when each one gets parsed. A
 * CatalogueSet takes an English and a German JSON document; translate answers with a text or a
 * load failure, and parse_count tells how often a language's document has been read. A German
 * lookup tries German, then English, then hands back the key, while an English lookup goes
 * straight from English to the key. The last two tests use i18n_translate and i18n_text, which
 * work on the embedded texts instead of the small documents defined here.
 */
#include "catalogue_set.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orb/i18n/i18n.h"

namespace orb::i18n {
namespace {

// The two documents share "both" and "greeting", and each has one key the other lacks. That lone
// key shows which catalogue answered: "english.only" can reach a German reader only through the
// fallback.
constexpr std::string_view kEnglish = R"({
  "both": "English both",
  "english.only": "Only in English, {name}",
  "greeting": "Hello {name}"
})";
constexpr std::string_view kGerman = R"({
  "both": "Deutsch beide",
  "german.only": "Nur auf Deutsch",
  "greeting": "Hallo {name}"
})";

struct LookupCase {
  Language language;
  std::string_view key;
  std::string_view expected;
};

// A text found through the fallback is still formatted with the caller's arguments, but a key
// returned for a miss is not: "nowhere.{name}.#" comes back with its braces although a name is
// passed. Even a key that is itself a plural message stays as it is. Keys are case-sensitive, so
// "Greeting" misses, and an empty key that no document defines gives an empty text.
TEST(CatalogueSet, GermanFallsBackToEnglishAndAMissEverywhereIsTheKey) {
  const CatalogueSet set(kEnglish, kGerman);
  const std::vector<MessageArg> arguments = {MessageArg::text("name", "Ann")};
  const LookupCase cases[] = {
      {Language::German, "greeting", "Hallo Ann"},
      {Language::German, "english.only", "Only in English, Ann"},
      {Language::German, "nowhere", "nowhere"},
      {Language::German, "nowhere.{name}.#", "nowhere.{name}.#"},
      {Language::English, "greeting", "Hello Ann"},
      {Language::English, "german.only", "german.only"},
      {Language::English, "{name, plural, other {#}}", "{name, plural, other {#}}"},
      {Language::English, "Greeting", "Greeting"},
      {Language::English, "", ""},
  };
  for (const auto& c : cases) {
    const auto text = set.translate(c.language, c.key, arguments);
    // Stops the test before the dereference below, which is undefined when the result holds a
    // failure.
    ASSERT_TRUE(text.has_value()) << c.key;
    EXPECT_EQ(*text, c.expected) << language_code(c.language) << " " << c.key;
  }
}

// A broken document matters only once a lookup needs it, and then the caller gets the failure
// rather than a fallback. English has "both", yet a German lookup of it fails when the German
// document is broken.
TEST(CatalogueSet, ADocumentThatDoesNotParseGivesTheLoadFailure) {
  // Column 11 in the expected failure is the closing brace, the first character that cannot follow
  // the comma at column 10.
  const CatalogueSet broken_german(kEnglish, R"({"a": "b",})");
  const CatalogueSet broken_english(R"({"a": 5})", kGerman);
  // Rows refer to the sets instead of holding them, so rows naming the same set share its parse
  // state: the German hit on broken_english runs after an English lookup has already failed there.
  // An empty failure marks a row that must succeed.
  const struct {
    const CatalogueSet& set;
    Language language;
    std::string_view key;
    std::string_view failure;
  } cases[] = {
      {broken_german, Language::German, "both",
       "shared/i18n/de.json must parse as a flat string map: trailing comma at line 1 column 11"},
      {broken_english, Language::English, "both",
       "shared/i18n/en.json must parse as a flat string map: invalid type: integer `5`, "
       "expected a string at line 1 column 7"},
      // German finds its key without ever needing the broken English file...
      {broken_english, Language::German, "both", ""},
      // ...but a German miss reaches it.
      {broken_english, Language::German, "english.only",
       "shared/i18n/en.json must parse as a flat string map: invalid type: integer `5`, "
       "expected a string at line 1 column 7"},
  };
  for (const auto& c : cases) {
    const auto text = c.set.translate(c.language, c.key, {});
    if (c.failure.empty()) {
      EXPECT_TRUE(text.has_value()) << c.key;
    } else {
      ASSERT_FALSE(text.has_value()) << c.key;
      EXPECT_EQ(text.error(), c.failure);
    }
  }
  // English is fine on its own when only German is broken.
  EXPECT_EQ(broken_german.translate(Language::English, "both", {}).value_or(""), "English both");
}

// The third key is a miss on purpose: an English miss ends with the key and must leave the German
// document unread.
TEST(CatalogueSet, EnglishLookupsNeverParseGerman) {
  const CatalogueSet set(kEnglish, kGerman);
  // Zero here shows that building the set parses nothing; the first lookup does it.
  EXPECT_EQ(set.parse_count(Language::English), 0u);
  for (std::string_view key : {"both", "greeting", "nowhere"}) {
    (void)set.translate(Language::English, key, {});
  }
  // Three lookups, one of them a miss, still add up to one parse, so the result is kept between
  // calls.
  EXPECT_EQ(set.parse_count(Language::English), 1u);
  EXPECT_EQ(set.parse_count(Language::German), 0u);
}

// The first lookup is answered by German alone and the second misses there, so the English count
// goes from 0 to 1 exactly when the fallback is taken.
TEST(CatalogueSet, GermanHitsNeverParseEnglish) {
  const CatalogueSet set(kEnglish, kGerman);
  (void)set.translate(Language::German, "both", {});
  EXPECT_EQ(set.parse_count(Language::German), 1u);
  EXPECT_EQ(set.parse_count(Language::English), 0u);
  (void)set.translate(Language::German, "english.only", {});
  EXPECT_EQ(set.parse_count(Language::English), 1u);
}

// Races the first use of both catalogues: sixteen threads ask at once for a key that German lacks,
// so each thread needs both documents while neither has been parsed.
TEST(CatalogueSet, ConcurrentFirstLookupsParseEachDocumentOnce) {
  const CatalogueSet set(kEnglish, kGerman);
  constexpr int kThreads = 16;
  // Holds the threads back until the sixteenth arrives. Without it the early threads could finish
  // parsing before the later ones start, and the race would not be exercised.
  std::latch start(kThreads);
  // Sized up front so that each thread writes to its own element; the vector never grows while
  // threads run, and no lock is needed.
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing i while the thread runs;
    // the rest is captured by reference and outlives the joins below.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // A German miss needs both catalogues.
      results[static_cast<std::size_t>(i)] =
          set.translate(Language::German, "english.only", {}).value_or("failed");
    });
  }
  for (auto& thread : threads)
    thread.join();
  // Read only after the joins, which make the threads' writes visible here. The placeholder stays
  // in the text because no argument was passed, and a load failure would show up as "failed".
  for (const auto& result : results)
    EXPECT_EQ(result, "Only in English, {name}");
  EXPECT_EQ(set.parse_count(Language::English), 1u);
  EXPECT_EQ(set.parse_count(Language::German), 1u);
}

// Runs real message keys through the whole path from lookup to formatting. A count of 1 picks the
// singular wording and 3 the plural one, a placeholder without an argument stays visible as
// "{version}", and an unknown key comes back unformatted. A change to one of these embedded texts
// has to be repeated here.
TEST(I18nTranslate, FormatsTheEmbeddedTexts) {
  const struct {
    Language language;
    std::string_view key;
    std::vector<MessageArg> arguments;
    std::string_view expected;
  } cases[] = {
      {Language::English,
       "update.trayItem",
       {MessageArg::text("version", "0.1.5")},
       "Restart to update (v0.1.5)"},
      {Language::English, "update.trayItem", {}, "Restart to update (v{version})"},
      {Language::English,
       "popup.devicesNearby",
       {MessageArg::number("count", 1)},
       "1 device nearby"},
      {Language::English,
       "popup.devicesNearby",
       {MessageArg::number("count", 3)},
       "3 devices nearby"},
      {Language::English,
       "cli.pick.outOfRange",
       {MessageArg::number("count", 3), MessageArg::number("index", 7)},
       "selection must be between 1 and 3, got 7"},
      {Language::English,
       "tui.modal.quitMsg",
       {MessageArg::number("count", 1)},
       "1 transfer in progress. Quit anyway?"},
      {Language::English,
       "tui.modal.quitMsg",
       {MessageArg::number("count", 2)},
       "2 transfers in progress. Quit anyway?"},
      {Language::English,
       "error.transfer.rejected.title",
       {MessageArg::text("peer_name", "Office PC")},
       "Office PC declined the transfer"},
      {Language::English, "error.transfer.rejected.title", {}, "{peer_name} declined the transfer"},
      {Language::English,
       "cli.receive.acceptPrompt",
       {MessageArg::text("name", "a.txt"), MessageArg::number("size", 5),
        MessageArg::text("sender", "Laptop")},
       "Accept 'a.txt' (5 bytes) from Laptop? [y/N] "},
      {Language::German,
       "cli.receive.acceptPrompt",
       {MessageArg::text("name", "a.txt"), MessageArg::number("size", 5),
        MessageArg::text("sender", "Laptop")},
       "\u201ea.txt\u201c (5 Bytes) von Laptop annehmen? [j/N] "},
      {Language::German, "tray.share.open", {}, "Veltrino \u00f6ffnen"},
      {Language::German, "no.such.key {x}", {}, "no.such.key {x}"},
      {Language::English, "error.no_such_code.title", {}, "error.no_such_code.title"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(i18n_translate(c.language, c.key, c.arguments), c.expected) << c.key;
  }
}

TEST(I18nTranslate, SuggestedActionsReadAsTryLines) {
  // Two lookups in the same language: the action's label is translated first and then passed as an
  // argument to the surrounding line, so "Retry" becomes "Try: Retry".
  const auto line = [](Language language) {
    return i18n_translate(language, "cli.failure.tryAction",
                          {MessageArg::text("action", i18n_text(language, "action.retry.label"))});
  };
  EXPECT_EQ(line(Language::English), "Try: Retry");
  EXPECT_EQ(line(Language::German), "Tipp: Erneut versuchen");
}

}  // namespace
}  // namespace orb::i18n
