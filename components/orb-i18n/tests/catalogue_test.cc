/*
 * Pins down how a JSON document becomes a Catalogue, and the exact wording when it cannot. The
 * first two tests feed catalogue_from_json small documents and compare either the entries or the
 * error's display text. catalogue_load_failure then puts the language's file name in front of such
 * an error, and load_catalogues is compared with a direct parse of the same embedded document.
 */
#include "orb/i18n/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orb::i18n {
namespace {

TEST(CatalogueFromJson, ReadsAFlatObjectOfStrings) {
  const struct {
    std::string_view document;
    Catalogue expected;
  } cases[] = {
      {"{}", {}},
      {" \r\n\t{ }\n", {}},
      {R"({"b": "two", "a": "one"})", {{"a", "one"}, {"b", "two"}}},
      {R"({"a": "first", "a": "second"})", {{"a", "second"}}},
      {R"({"q": "say \"hi\"\nnow", "\u00e4": "\u00fc"})",
       {{"q", "say \"hi\"\nnow"}, {"\xc3\xa4", "\xc3\xbc"}}},
      {R"({"": ""})", {{"", ""}}},
  };
  for (const auto& c : cases) {
    const auto catalogue = catalogue_from_json(c.document);
    // The streamed error is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a catalogue.
    ASSERT_TRUE(catalogue.has_value()) << c.document << ": " << catalogue.error().display();
    EXPECT_EQ(*catalogue, c.expected) << c.document;
  }
}

// The position depends on what had been read by then: the number in {"a": 1} is reported at its
// own column 7, but a nested object at column 6, before its brace is consumed. A newline starts
// the next line at column 0, and a leading byte order mark is rejected, not skipped.
TEST(CatalogueFromJson, AnythingButAFlatStringMapIsTheReadersFailure) {
  const struct {
    std::string_view document;
    std::string_view failure;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {R"("text")", "invalid type: string \"text\", expected a map at line 1 column 6"},
      {R"({"a": 1})", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"({"a": {"b": "c"}})", "invalid type: map, expected a string at line 1 column 6"},
      {R"({"a": null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"a": "b"} x)", "trailing characters at line 1 column 12"},
      {R"({"a": "b",})", "trailing comma at line 1 column 11"},
      {"{\"a\": \"b\"\n", "EOF while parsing an object at line 2 column 0"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    const auto catalogue = catalogue_from_json(c.document);
    ASSERT_FALSE(catalogue.has_value()) << c.document;
    EXPECT_EQ(catalogue.error().display(), c.failure) << c.document;
  }
}

TEST(CatalogueLoadFailure, NamesTheFileOfTheLanguage) {
  const proto::DecodeError failure{"trailing characters", proto::TextPosition{3, 4}};
  EXPECT_EQ(catalogue_load_failure(Language::German, failure),
            "shared/i18n/de.json must parse as a flat string map: trailing characters at line 3 "
            "column 4");
  // An error without a position ends after its message, with no "at line" part.
  EXPECT_EQ(catalogue_load_failure(Language::English, {"expected value", std::nullopt}),
            "shared/i18n/en.json must parse as a flat string map: expected value");
}

TEST(LoadCatalogues, ParsesTheEmbeddedDocumentOfEachLanguage) {
  for (const Language language : {Language::English, Language::German}) {
    const auto expected = catalogue_from_json(catalogue_document(language));
    ASSERT_TRUE(expected.has_value()) << language_code(language);
    EXPECT_EQ(load_catalogues(language), *expected);
  }
  // The loop above would still pass if both languages were given the same document, so this check
  // rules that out.
  EXPECT_NE(catalogue_document(Language::English), catalogue_document(Language::German));
}

}  // namespace
}  // namespace orb::i18n
