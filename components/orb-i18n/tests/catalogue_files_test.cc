// Checks over the two catalogue files as they are compiled in: their exact
// layout, that both hold the same keys in the same order, and that every
// German text has the placeholders of its English one.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "message_format.h"
#include "orb/i18n/catalogue.h"

namespace orb::i18n {
namespace {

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
  EXPECT_TRUE(document.starts_with("{\n")) << code;
  EXPECT_TRUE(document.ends_with("\n}\n")) << code;
  EXPECT_EQ(document.find('\r'), std::string_view::npos) << code;
  EXPECT_EQ(document.find('\t'), std::string_view::npos) << code;
  EXPECT_FALSE(document.starts_with("\xef\xbb\xbf")) << code;

  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < document.size();) {
    const std::size_t end = document.find('\n', at);
    if (end == std::string_view::npos) break;
    lines.push_back(document.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() < 2) {
    ADD_FAILURE() << code << " has too few lines";
    return members;
  }
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    const bool last = i + 2 == lines.size();
    const auto where = code + " line " + std::to_string(i + 1) + ": " + std::string(line);
    if (!last) {
      if (!line.ends_with(',')) ADD_FAILURE() << where << " lacks its comma";
      line.remove_suffix(line.ends_with(',') ? 1 : 0);
    }
    // Keys never hold quotes or escapes, so the first `": "` ends the key.
    const std::size_t colon = line.find("\": \"");
    if (!line.starts_with("  \"") || colon == std::string_view::npos || !line.ends_with('"')) {
      ADD_FAILURE() << where << " is not a member line";
      continue;
    }
    Member member{std::string(line.substr(3, colon - 3)), {}};
    const std::string_view raw = line.substr(colon + 4, line.size() - colon - 5);
    for (std::size_t at = 0; at < raw.size(); ++at) {
      if (raw[at] == '"') ADD_FAILURE() << where << " has an unescaped quote";
      if (raw[at] != '\\') {
        member.text += raw[at];
      } else if (at + 1 < raw.size() && (raw[at + 1] == '"' || raw[at + 1] == 'n')) {
        member.text += raw[at + 1] == 'n' ? '\n' : '"';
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
  std::multiset<std::string> placeholders;
  std::size_t hashes = 0;

  friend bool operator==(const Shape&, const Shape&) = default;
};

void collect_shape(std::string_view message, bool in_plural, Shape& shape) {
  for (std::size_t at = 0; at < message.size(); ++at) {
    if (message[at] == '#' && in_plural) ++shape.hashes;
    if (message[at] != '{') continue;
    std::size_t depth = 0;
    std::size_t close = at;
    for (; close < message.size(); ++close) {
      if (message[close] == '{') ++depth;
      if (message[close] == '}' && --depth == 0) break;
    }
    const std::string_view content = message.substr(at + 1, close - at - 1);
    const std::size_t comma = content.find(',');
    const std::size_t plural = content.find("plural");
    if (comma != std::string_view::npos && plural != std::string_view::npos && plural > comma) {
      shape.placeholders.insert(std::string(content.substr(0, comma)) + ",plural");
      for (const auto& branch :
           parse_plural_branches(content.substr(content.find(',', plural) + 1))) {
        const auto* category = std::get_if<CategorySelector>(&branch.selector);
        shape.placeholders.insert(category ? "branch " + category->name : "branch =");
        collect_shape(branch.body, true, shape);
      }
    } else {
      shape.placeholders.insert(std::string(content));
    }
    at = close;
  }
}

Shape shape_of(std::string_view message) {
  Shape shape;
  collect_shape(message, false, shape);
  return shape;
}

TEST(CatalogueFiles, AreLaidOutOneMemberPerLineAndParse) {
  for (const Language language : {Language::English, Language::German}) {
    const auto members = members_by_layout(language);
    const auto parsed = catalogue_from_json(catalogue_document(language));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    ASSERT_EQ(parsed->size(), members.size()) << language_code(language) << " repeats a key";
    for (const auto& member : members) {
      const auto found = parsed->find(member.key);
      ASSERT_NE(found, parsed->end()) << member.key;
      EXPECT_EQ(found->second, member.text) << member.key;
      EXPECT_FALSE(member.text.empty()) << member.key;
    }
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
    ASSERT_EQ(english[i].key, german[i].key) << "member " << i;
  }
}

TEST(CatalogueFiles, GermanKeepsThePlaceholdersOfEnglish) {
  const auto english = load_catalogues(Language::English);
  const auto german = load_catalogues(Language::German);
  for (const auto& [key, text] : english) {
    const auto found = german.find(key);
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
      if (key == "tui.placeholder.accountSignedOut") continue;
      EXPECT_EQ(text.find('\n'), std::string::npos) << language_code(language) << " " << key;
    }
  }
}

}  // namespace
}  // namespace orb::i18n
