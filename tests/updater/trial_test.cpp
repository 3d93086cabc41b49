// The trial of a new build at start-up: the outcome table, one line per state of the data folder a
// start can find, with the folder afterwards and the build in force; then what joins, signs of life
// and silent windows do to it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "base/settings.h"
#include "base/state.h"
#include "files.h"
#include "pack/pack.h"
#include "test_pack.h"
#include "updater/build_info.h"
#include "updater/trial.h"

namespace tavin {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kPackBuild = 3;

// A build folder: index.html when asked for, build.json with the given build when given.
struct Dir {
  bool index = true;
  std::optional<int64_t> build;
};

std::string buildJson(int64_t n) {
  return R"({"app":")" + std::string(settings::appID) + R"(","version":"v","build":)" + std::to_string(n) +
         "}";
}

std::string record(int64_t build, int64_t starts) {
  return R"({"build":)" + std::to_string(build) + R"(,"starts":)" + std::to_string(starts) + "}\n";
}

class TrialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writePack(tmp_.path("app.pack"),
                    {{"web/index.html", "<html>"}, {"web/build.json", buildJson(kPackBuild)}});
    PackError error;
    pack_ = OpenPack(tmp_.path("app.pack"), error);
    ASSERT_TRUE(pack_);
    appPack = pack_.get();
  }
  void TearDown() override {
    appPack = nullptr;
    dataDir.clear();
  }
  void make(const std::string& name, const std::optional<Dir>& d) {
    if (!d) return;
    fs::create_directories(dataDir + "/" + name);
    if (d->index) test::writeFile(dataDir + "/" + name + "/index.html", "<html>");
    if (d->build) test::writeFile(dataDir + "/" + name + "/build.json", buildJson(*d->build));
  }
  // The build in name/build.json; nullopt when the folder is gone (0 for one without a record).
  std::optional<int64_t> buildIn(const std::string& name) const {
    if (!fs::exists(dataDir + "/" + name)) return std::nullopt;
    return readBuildInfo(dataDir + "/" + name + "/build.json").Build;
  }

  test::TempDir tmp_{"trial"};
  std::unique_ptr<Pack> pack_;
};

TEST_F(TrialTest, StartOutcomeTable) {
  const Dir b4{true, 4}, b5{true, 5};
  struct Case {
    const char* what;
    std::optional<Dir> web, prev, bad;
    std::optional<std::string> trial;  // the record's text
    // Afterwards: the builds in web, web.prev and web.bad (nullopt: gone), the record, in force.
    std::optional<int64_t> webAfter, prevAfter, badAfter;
    std::optional<std::string> trialAfter;
    int64_t inForce;
  };
  // clang-format off
  const Case cases[] = {
      {"no record", b5, b4, {}, {}, 5, 4, {}, {}, 5},
      {"first start of a new build counts", b5, b4, {}, record(5, 0), 5, 4, {}, record(5, 1), 5},
      {"second start counts", b5, b4, {}, record(5, 1), 5, 4, {}, record(5, 2), 5},
      {"two starts without a sign of life: set aside, web.prev back", b5, b4, {}, record(5, 2), 4, {}, 5, {}, 4},
      {"set aside over an older web.bad", b5, b4, Dir{true, 2}, record(5, 2), 4, {}, 5, {}, 4},
      {"set aside without web.prev: the pack's build", b5, {}, {}, record(5, 2), {}, {}, 5, {}, kPackBuild},
      {"set aside with a web.prev that is no install", b5, Dir{false, 4}, {}, record(5, 3), {}, 4, 5, {}, kPackBuild},
      {"cut short after web became web.bad", {}, b4, b5, record(5, 2), 4, {}, 5, {}, 4},
      {"cut short after web.prev came back", b4, {}, b5, record(5, 2), 4, {}, 5, {}, 4},
      {"cut short after web.bad, the record still at one start", {}, b4, b5, record(5, 1), 4, {}, 5, {}, 4},
      {"record of a build that was not installed", b5, b4, {}, record(7, 1), 5, 4, {}, {}, 5},
      {"record of a build the pack outranks", Dir{true, 2}, {}, {}, record(2, 0), 2, {}, {}, {}, kPackBuild},
      {"unreadable record", b5, b4, {}, std::string("{\"build\":5"), 5, 4, {}, {}, 5},
      {"record with no build", b5, b4, {}, record(0, 1), 5, 4, {}, {}, 5},
      {"web.bad older than the build in force is dropped", b5, {}, b4, {}, 5, {}, {}, {}, 5},
      {"web.bad without a build (a removal cut short) is dropped", b5, {}, Dir{true, {}}, {}, 5, {}, {}, {}, 5},
      {"web.bad newer than the build in force stays", b4, {}, b5, {}, 4, {}, 5, {}, 4},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dataDir = tmp_.path("data");
    fs::remove_all(dataDir);
    fs::create_directories(dataDir);
    make("web", c.web);
    make("web.prev", c.prev);
    make("web.bad", c.bad);
    if (c.trial) test::writeFile(dataDir + "/web.trial", *c.trial);
    test::writeFile(dataDir + "/web.trial.tmp", "left by a write cut short");

    startTrial();

    EXPECT_EQ(buildIn("web"), c.webAfter);
    EXPECT_EQ(buildIn("web.prev"), c.prevAfter);
    EXPECT_EQ(buildIn("web.bad"), c.badAfter);
    const std::string trialPath = dataDir + "/web.trial";
    EXPECT_EQ(fs::exists(trialPath) ? std::optional(test::readFile(trialPath)) : std::nullopt, c.trialAfter);
    EXPECT_FALSE(fs::exists(dataDir + "/web.trial.tmp"));
    EXPECT_EQ(activeBuild().Build, c.inForce);
    EXPECT_EQ(setAsideBuild(), c.badAfter.value_or(0));
  }
}

// What happens after the start: each step in order, then the folder. Steps: S startTrial, B beginTrial
// of build 5 (the run that installed it), P its start page served, J a joining start, A a sign of
// life, E the watchdog's last check as the process ends.
TEST_F(TrialTest, JoinsSilentWindowsAndSignsOfLife) {
  const Dir b4{true, 4}, b5{true, 5};
  struct Case {
    const char* what;
    std::string steps;
    std::optional<std::string> trial, trialAfter;
    std::optional<int64_t> badAfter;
    int64_t inForce;
  };
  // clang-format off
  const Case cases[] = {
      {"a join counts like a start", "SJ", record(5, 0), record(5, 2), {}, 5},
      {"the join after two counted starts sets the build aside", "SJJ", record(5, 0), {}, 5, 4},
      {"started with the build in force: any sign of life ends the trial", "SA", record(5, 0), {}, {}, 5},
      {"a join after the sign of life counts for nothing", "SAJ", record(5, 0), {}, {}, 5},
      {"the installing process: the old page's sign of life does not count", "BAJ", {}, record(5, 1), {}, 5},
      {"the installing process: the new page's sign of life ends the trial", "BPA", {}, {}, {}, 5},
      {"the installing process: a silent window counts once at the end", "BPEE", {}, record(5, 1), {}, 5},
      {"the installing process: no window of the build, nothing to count", "BE", {}, record(5, 0), {}, 5},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dataDir = tmp_.path("data");
    fs::remove_all(dataDir);
    fs::create_directories(dataDir);
    make("web", b5);
    make("web.prev", b4);
    if (c.trial) test::writeFile(dataDir + "/web.trial", *c.trial);
    for (const char step : c.steps) {
      switch (step) {
        case 'S':
          startTrial();
          break;
        case 'B':
          beginTrial(5);
          break;
        case 'P':
          trialPageServed(5);
          break;
        case 'J':
          trialJoin();
          break;
        case 'A':
          trialAlive();
          break;
        case 'E':
          trialTick(true);
          break;
        default:
          FAIL() << step;
      }
    }
    const std::string trialPath = dataDir + "/web.trial";
    EXPECT_EQ(fs::exists(trialPath) ? std::optional(test::readFile(trialPath)) : std::nullopt, c.trialAfter);
    EXPECT_EQ(buildIn("web.bad"), c.badAfter);
    EXPECT_EQ(activeBuild().Build, c.inForce);
  }
}

}  // namespace
}  // namespace tavin
