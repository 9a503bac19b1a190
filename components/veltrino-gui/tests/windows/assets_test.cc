/*
 * Checks the web pages embedded in the program: the built table against the files on disk, then
 * lookup and decompression on a small table. The first test walks the build's output folder and
 * compares bytes, so it needs VELTRINO_UI_DIST to name the folder the table was made from. The
 * other tests use SmallTable, whose keys and contents are fixed, so they do not depend on what the
 * build put out.
 */
#include "orb/gui/windows/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace orb::gui::windows {
namespace {

// Read in binary so that no byte is translated. A file that cannot be opened gives an empty
// string.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssets, EveryBuiltFileDecodesToItsBytes) {
  const std::filesystem::path dist = VELTRINO_UI_DIST;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string key = "/" + std::filesystem::relative(entry.path(), dist).generic_string();
    const EmbeddedAsset* asset = nullptr;
    for (const EmbeddedAsset& candidate : embedded_assets()) {
      if (candidate.key == key) asset = &candidate;
    }
    ASSERT_NE(asset, nullptr) << key;
    auto bytes = decompress_asset(*asset);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, file_bytes(entry.path())) << key;
  }
  // Each file has found its own key by now, so equal counts also prove that the table holds no
  // entry without a file and no key twice.
  EXPECT_EQ(files, embedded_assets().size());
}

// A small table of the shape the build writes, with Brotli streams made here.
struct SmallTable {
  SmallTable() {
    for (const auto& [key, text] : std::vector<std::pair<std::string, std::string>>{
             {"/index.html", "<html>main</html>"},
             {"/assets/app.js", "export {}"},
             {"/assets/pdf.worker.mjs", "self.onmessage = null"},
             {"/docs/index.html", "<html>docs</html>"},
             {"/about.html", "<html>about</html>"},
             {"/logo.png", "PNG"},
             {"/assets/sora-latin-wght-normal.woff2", "wOF2"}}) {
      // Sized for the worst case, with a little to spare. The size variable goes into the encoder
      // as the room available and comes out as the stream's length, to which the string is then
      // cut.
      std::string packed(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
      std::size_t size = packed.size();
      BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                            reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                            reinterpret_cast<std::uint8_t*>(packed.data()));
      packed.resize(size);
      keys.push_back(key);
      streams.push_back(packed);
      raw.push_back(text);
    }
    // A second loop, because the entries point into the strings in these vectors. Had they been
    // made while the vectors were still growing, a reallocation could have left them dangling.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      table.push_back({keys[i],
                       {reinterpret_cast<const unsigned char*>(streams[i].data()), streams[i].size()},
                       raw[i].size()});
    }
  }
  // These own the bytes that the table points to, so they must outlive it and stay unchanged; a
  // copied SmallTable would have a table that still points into the original.
  std::vector<std::string> keys, streams, raw;
  std::vector<EmbeddedAsset> table;
};

TEST(EmbeddedAssets, LookupsAnswerWithTheTypeAPageSees) {
  SmallTable small;
  struct Case {
    std::string_view path;
    std::string_view key;
    std::string_view type;
  };
  // A query or fragment is cut off before the lookup, "/about" finds "/about.html", and a folder
  // path finds its index.html. What matches nothing gets the main page, and so does "/Logo.png",
  // as case counts. The content type follows the key that was found, not the path asked for.
  for (const Case& c : {
           Case{"", "/index.html", "text/html"},
           Case{"/", "/index.html", "text/html"},
           Case{"/index.html?popup=true&id=1", "/index.html", "text/html"},
           Case{"index.html?tray-popover=true", "/index.html", "text/html"},
           Case{"/nope", "/index.html", "text/html"},
           Case{"/assets/app.js", "/assets/app.js", "text/javascript"},
           Case{"/assets/pdf.worker.mjs", "/assets/pdf.worker.mjs", "text/javascript"},
           Case{"/about", "/about.html", "text/html"},
           Case{"/docs/", "/docs/index.html", "text/html"},
           Case{"/logo.png#top", "/logo.png", "image/png"},
           Case{"/Logo.png", "/index.html", "text/html"},
           Case{"/assets/sora-latin-wght-normal.woff2", "/assets/sora-latin-wght-normal.woff2", "font/woff2"},
       }) {
    const EmbeddedAsset* asset = find_asset(small.table, c.path);
    ASSERT_NE(asset, nullptr) << c.path;
    EXPECT_EQ(asset->key, c.key) << c.path;
    EXPECT_EQ(asset_content_type(asset->key), c.type) << c.path;
  }
}

TEST(EmbeddedAssets, NothingAnswersWithoutAMainPage) {
  SmallTable small;
  // The first entry is "/index.html", the page that unknown paths fall back to.
  small.table.erase(small.table.begin());
  EXPECT_EQ(find_asset(small.table, "/nope"), nullptr);
}

TEST(EmbeddedAssets, ATruncatedOrMislabelledStreamIsCorrupt) {
  SmallTable small;
  // Copies the entry, not the stream: shortening its view leaves the table's bytes as they are.
  EmbeddedAsset truncated = small.table[0];
  truncated.brotli = truncated.brotli.first(truncated.brotli.size() - 1);
  EXPECT_EQ(decompress_asset(truncated).error(), AssetError::Corrupt);
  // "<html>main</html>" is 17 bytes, so the intact stream is labelled 18 here and 16 below. Both
  // must fail: the decoded length has to equal raw_length exactly, not just fit in it.
  EmbeddedAsset longer = small.table[0];
  longer.raw_length += 1;
  EXPECT_EQ(decompress_asset(longer).error(), AssetError::Corrupt);
  EmbeddedAsset shorter = small.table[0];
  shorter.raw_length -= 1;
  EXPECT_EQ(decompress_asset(shorter).error(), AssetError::Corrupt);
}

}  // namespace
}  // namespace orb::gui::windows
