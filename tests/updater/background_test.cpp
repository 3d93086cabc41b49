// The background update's decisions at start and its ready record.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/state.h"
#include "files.h"
#include "updater/background.h"

namespace tavin {
namespace {

TEST(Background, WhichReadyBuildAStartInstalls) {
  // Most rows share this record of build 6 on stable and vary what it is compared with. It is
  // installed only if app and channel match, 6 is above the build in force and 6 is not the build
  // set aside; 0 means none is set aside.
  const readyRecord ready{"lumero", 6, "stable", "v6", ""};
  struct Case {
    const char* what;
    readyRecord record;
    std::string_view channel;
    int64_t inForce, setAside;
    bool install;
  } cases[] = {
      {"newer, this app and channel", ready, "stable", 5, 0, true},
      {"over the pack's build, no update installed", ready, "stable", 1, 0, true},
      {"the build in force", ready, "stable", 6, 0, false},
      {"older than the build in force", ready, "stable", 7, 0, false},
      {"another channel since", ready, "beta", 5, 0, false},
      {"another app", {"other", 6, "stable", "v6", ""}, "stable", 5, 0, false},
      {"the build set aside", ready, "stable", 5, 6, false},
      {"an older build set aside", ready, "stable", 5, 4, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readyToInstall(c.record, "lumero", c.channel, c.inForce, c.setAside), c.install) << c.what;
  }
}

TEST(Background, ReadyRecordIsWholeOrAbsent) {
  test::TempDir data;
  // dataDir is shared state that the record functions take their folder from, so it is set before
  // the first call and cleared at the end.
  dataDir = data.root();
  EXPECT_FALSE(readReadyRecord());
  // The quotes and the line break in the notes must survive being written as JSON and read back.
  const readyRecord written{"lumero", 6, "beta", "v6", "Faster \"loading\"\n"};
  ASSERT_TRUE(writeReadyRecord(written));
  const auto read = readReadyRecord();
  ASSERT_TRUE(read);
  EXPECT_EQ((std::tuple{read->app, read->build, read->channel, read->version, read->notes}),
            (std::tuple{written.app, written.build, written.channel, written.version, written.notes}));
  // The temporary file must be gone once the write has succeeded.
  EXPECT_FALSE(std::filesystem::exists(data.path("web.next.ready.tmp")));

  // What a start cannot take for a ready build.
  for (const char* text : {"", "{\"app\":\"lumero\",\"build\":6", "[]", "{\"app\":\"lumero\",\"build\":0}",
                           "{\"app\":\"lumero\",\"build\":\"6\"}", "{\"build\":6}"}) {
    // Each text replaces the one before.
    test::writeFile(data.path("web.next.ready"), text);
    EXPECT_FALSE(readReadyRecord()) << text;
  }
  removeReadyRecord();
  EXPECT_FALSE(std::filesystem::exists(data.path("web.next.ready")));
  dataDir.clear();
}

}  // namespace
}  // namespace tavin
