// The share module's start over a save folder an earlier run left partials in: the one a
// checkpoint names stays for its resume, the one no checkpoint names goes before the
// listeners take a connection.
#include <gtest/gtest.h>

#include <fstream>

#include "orb/log/capture_sink.h"
#include "orb/share/store/resume_state_store.h"
#include "orb/share/transfer/received_file.h"
#include "share_runtime_fixture.h"

namespace orb::share {
namespace {

namespace fs = std::filesystem;

// The fixture holds the module because it has to be dropped before the runtime it was started
// with; a local variable in the test would leave that order to chance.
class StartUpPartialsTest : public runtime::testing::RuntimeFixture {
 protected:
  void TearDown() override {
    module.reset();
    RuntimeFixture::TearDown();
  }
  std::shared_ptr<ShareModule> module;
};

// The first two partials share folder, sender and number and differ in file name alone, so the
// start has to judge file by file. The third lies directly in the save folder, outside "album".
TEST_F(StartUpPartialsTest, TheStartRemovesThePartialsNoCheckpointNames) {
  ASSERT_TRUE(start_runtime());
  const fs::path save = data_dir.path() / "Downloads";
  proto::Uuid sender;
  sender.bytes.fill(0x42);
  const fs::path resumable = save / "album" / partial_file_name(sender, 5, "album/a.bin");
  const fs::path orphan = save / "album" / partial_file_name(sender, 5, "album/b.bin");
  const fs::path stray = save / partial_file_name(sender, 9, "c.bin");
  for (const auto& path : {resumable, orphan, stray}) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "12345";
  }
  {
    // The checkpoint carries the same name, sender and 5 as the first partial, and the store is
    // shut down before the module starts over the same data folder.
    auto store = resume_state_open(data_dir.path() / "transfer_state.db");
    ASSERT_TRUE(store);
    ASSERT_TRUE(resume_state_enqueue_upsert(*store, proto::uuid_new_v4(),
                                            ResumeKey{"album/a.bin", sender, 5}, 4, resumable,
                                            save, 1, 5));
    ASSERT_TRUE(resume_state_shutdown(*store));
  }

  log::ScopedCapture capture;
  module = testing::workbench_module(data_dir.path(), runtime->executor);
  ASSERT_TRUE(module);
  run_void(module->start(module, runtime));
  EXPECT_TRUE(fs::exists(resumable));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(stray));
  // One line covers the whole sweep: the orphan in "album" and the stray above it make 2.
  const auto lines = capture.find("removed partial files no transfer can resume");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("count"), "2");
}

}  // namespace
}  // namespace orb::share
