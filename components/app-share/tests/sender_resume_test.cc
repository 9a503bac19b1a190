#include "orb/share/sender_resume.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <optional>
#include <string>

#include "coroutine_run.h"
#include "orb/log/capture_sink.h"
#include "support/temp_dir.h"

namespace orb::share {
namespace {

const std::string kResumed = "resuming transfer";
const std::string kDeclined = "declining resume — the peer's partial is not this file";

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

TEST(SenderResumeDecision, ResumesOnlyFromAPrefixThatHashesAlike) {
  const std::string original = "0123456789";
  struct Case {
    std::string name;
    std::optional<std::string> local;  // the sender's file now; none: no file
    std::uint64_t proposed;
    std::string peer_prefix;  // what the receiver hashed
    std::uint64_t agreed;
    std::string failure;  // empty: a decision
    std::string log;      // the decision's line
  };
  const std::vector<Case> cases = {
      {"the whole file, matching", original, 10, original, 10, "", kResumed},
      {"a prefix, matching", original, 4, "0123", 4, "", kResumed},
      {"a prefix differing in one byte", original, 4, "0133", 0, "", kDeclined},
      {"a difference after the prefix", "01234X6789", 4, "0123", 4, "", kResumed},
      {"the local file shrank below the offset", "012345", 8, "01234567", 0, "", kDeclined},
      {"offset 0 with the hash of nothing", original, 0, "", 0, "", kResumed},
      {"offset 0 with another hash", original, 0, "x", 0, "", kDeclined},
      {"one byte beyond the size", std::nullopt, 11, original + "!", 0,
       "protocol error: invalid resume offset 11 for a 10-byte file", ""},
      {"a file that is gone", std::nullopt, 4, "0123", 0, "I/O error: No such file or directory",
       ""},
  };
  test::TempDir dir("sender-resume");
  boost::asio::thread_pool blocking(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "file";
    std::filesystem::remove(path);
    if (c.local) write_file(path, *c.local);
    const auto peer_hash = proto::blake3_hash(c.peer_prefix);
    log::ScopedCapture capture;

    auto decided = testing::run_to_end(
        sender_resume_decision(blocking, path, original.size(), c.proposed, peer_hash));
    if (!c.failure.empty()) {
      ASSERT_FALSE(decided.has_value());
      EXPECT_EQ(decided.error().display(), c.failure);
      EXPECT_TRUE(capture.find(kResumed).empty() && capture.find(kDeclined).empty());
      continue;
    }
    ASSERT_TRUE(decided.has_value()) << decided.error().display();
    EXPECT_EQ(decided->offset, c.agreed);
    EXPECT_EQ(proto::blake3_hex(decided->hasher.finalize()),
              proto::blake3_hex(proto::blake3_hash(std::string_view(original).substr(0, c.agreed))))
        << "the hasher holds exactly the agreed prefix";
    const auto lines = capture.find(c.log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "app_share::core::send");
    EXPECT_EQ(lines[0].field(c.log == kResumed ? "resume_offset" : "requested_offset"),
              std::to_string(c.proposed));
  }
}

}  // namespace
}  // namespace orb::share
