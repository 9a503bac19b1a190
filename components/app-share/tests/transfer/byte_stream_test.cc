// Writing two parts as one: the default gather write of a stream (one part per call)
// continued over short writes, and a stream that stops taking bytes.
#include "orb/share/transfer/byte_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coroutine_run.h"
#include "orb/share/transfer/memory_stream.h"

namespace orb::share {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The pair's faults limit how many bytes one write takes, so write_all_gather has to carry on from
// the exact byte where a short write stopped, in whichever part that was.
TEST(WriteAllGather, WritesBothPartsInOrderOrFailsWhenNothingIsTaken) {
  struct Case {
    std::string name;
    MemoryPipeFaults faults;
    std::string first, second;
    std::string delivered;
    bool fails;
  };
  // With writes of 4 the parts go out as head, er, payl, oad, since one call takes from one part
  // only. In the failing case writes of 5 give heade, r, pa, which makes 8 bytes, and the next
  // write takes nothing.
  const std::vector<Case> cases = {
      {"whole writes", {}, "header", "payload", "headerpayload", false},
      {"writes of 4 bytes across the seam", MemoryPipeFaults{}.writes_of(4), "header", "payload",
       "headerpayload", false},
      {"an empty first part", MemoryPipeFaults{}.writes_of(3), "", "payload", "payload", false},
      {"an empty second part", {}, "header", "", "header", false},
      {"a stream that stops taking bytes after 8",
       MemoryPipeFaults{}.writes_of(5).zero_writes_after_byte(8), "header", "payload", "headerpa",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [writer, reader] = memory_peer_stream_pair(c.faults);
    const Bytes first = bytes_of(c.first), second = bytes_of(c.second);
    auto written = testing::run_to_end(write_all_gather(writer, first, second));
    EXPECT_EQ(written.has_value(), !c.fails);
    if (c.fails) {
      EXPECT_EQ(written.error().kind(), proto::IoErrorKind::WriteZero);
    }
    // Compared on failure too: the bytes taken before the stream stopped stay delivered.
    EXPECT_EQ(writer.outgoing().contents(), bytes_of(c.delivered));
  }
}

}  // namespace
}  // namespace orb::share
