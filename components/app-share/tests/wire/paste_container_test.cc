// A ".slatebox" file unpacked: header length, PasteManifest, body.
#include "orb/share/wire/paste_container.h"

#include <gtest/gtest.h>

#include "hex_bytes.h"

namespace orb::share {
namespace {

using testing::ascii;
using testing::concat;
using testing::hex;

// Builds a file with the header's length as four bytes, high byte first: 55 becomes 00 00 00 37.
// The length counts the header only; the body has no length and runs to the end.
std::vector<std::uint8_t> container(std::string_view header, std::string_view body) {
  const auto n = static_cast<std::uint32_t>(header.size());
  return concat({{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
                 ascii(header),
                 ascii(body)});
}

TEST(PasteContainer, AFileTypedFromItsLayoutUnpacks) {
  const std::string header = R"({"version":1,"content_type":"text","mime":"text/plain"})";
  // Guards the length typed by hand below. If the header text is edited, this stops the test
  // before a wrong split gives a confusing failure.
  ASSERT_EQ(header.size(), 0x37u);
  // Typed out rather than made with container(), so a byte-order mistake in that helper could not
  // hide the same mistake in the decoder.
  const auto file = concat({hex("00 00 00 37"), ascii(header), ascii("hi")});
  const auto item = decode_paste_manifest(file);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->manifest, (PasteManifest{1, "text", "text/plain"}));
  EXPECT_EQ(item->body, ascii("hi"));
}

TEST(PasteContainer, AcceptedHeaderForms) {
  // A missing mime and a null one both give no value. Members may come in any order and unknown
  // ones are skipped. An array is read by position: version, content type, mime. White space after
  // the JSON is accepted when the header length includes it.
  const std::pair<std::string, PasteManifest> cases[] = {
      {R"({"version":0,"content_type":"image"})", {0, "image", std::nullopt}},
      {R"({"version":255,"content_type":"image","mime":null})", {255, "image", std::nullopt}},
      {R"({"mime":"image/png","extra":[1,{"x":2}],"content_type":"image","version":2})",
       {2, "image", "image/png"}},
      {R"([3,"text","text/html"])", {3, "text", "text/html"}},
      {R"([3,"text",null])", {3, "text", std::nullopt}},
      {"{\"version\":1,\"content_type\":\"text\"}  \n\t ", {1, "text", std::nullopt}},
  };
  for (const auto& [header, manifest] : cases) {
    const auto item = decode_paste_manifest(container(header, ""));
    ASSERT_TRUE(item) << header << ": " << item.error();
    EXPECT_EQ(item->manifest, manifest) << header;
    // A file that ends right after its header is valid and has an empty body.
    EXPECT_TRUE(item->body.empty());
  }
}

}  // namespace
}  // namespace orb::share
