// Install recovery: the outcome table, on fixture directories in a temporary data directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "base/state.h"
#include "files.h"
#include "updater/build_info.h"
#include "updater/install.h"

namespace tavin {
namespace {

namespace fs = std::filesystem;

// A build directory: index.html when asked for, build.json with the given build when given.
struct Dir {
  bool index = true;
  // Any text may be given, so a row can plant a broken record; nullopt writes no build.json at
  // all.
  std::optional<std::string> buildJson;
};

// Gives a complete directory for any number; the table passes 0 and negative numbers to get one
// that is complete but not valid.
Dir build(int64_t n) {
  return {true, R"({"app":"lumero","version":"v","build":)" + std::to_string(n) + "}"};
}

// recoverInstall takes no arguments and finds its directories through the global dataDir, so each
// test points that at a temporary directory of its own.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { dataDir = root_; }
  void TearDown() override { dataDir.clear(); }
  void make(const std::string& name, const std::optional<Dir>& d) {
    // No Dir means no directory, whereas Dir{false, {}} makes an empty one; the table uses both.
    if (!d) return;
    fs::create_directories(root_ + "/" + name);
    if (d->index) test::writeFile(root_ + "/" + name + "/index.html", "<html>");
    if (d->buildJson) test::writeFile(root_ + "/" + name + "/build.json", *d->buildJson);
  }
  // The build number in name/build.json, or nullopt when the directory is gone.
  std::optional<int64_t> buildIn(const std::string& name) {
    if (!fs::exists(root_ + "/" + name)) return std::nullopt;
    return readBuildInfo(root_ + "/" + name + "/build.json").Build;
  }
  test::TempDir tmp_{"recovery"};
  // Initialised from tmp_, so it must stay declared after it.
  const std::string root_ = tmp_.root();
};

// A valid web stays and web.old goes. An invalid or absent web is replaced by a valid web.old.
// When neither is valid, web stays as it was and web.old is still dropped. Staging is removed even
// when complete: with build 2 in web.old and build 9 in web.new, the result is build 2.
TEST_F(RecoveryTest, OutcomeTable) {
  struct Case {
    const char* what;
    std::optional<Dir> web, old, staging;
    std::optional<int64_t> webAfter;  // build found in web afterwards (nullopt: no web)
    bool oldAfter;
  };
  const Case cases[] = {
      {"nothing there", {}, {}, {}, std::nullopt, false},
      {"valid web and valid web.old", build(3), build(2), {}, 3, false},
      {"web without build.json, valid web.old", Dir{true, {}}, build(2), {}, 2, false},
      {"web without index.html, no web.old", Dir{false, build(5).buildJson}, {}, {}, 5, false},
      {"no web, valid web.old, complete staging", {}, build(2), build(9), 2, false},
      {"partial staging, valid web", build(4), {}, Dir{false, {}}, 4, false},
      {"build 0 in web.old is not valid", {}, build(0), {}, std::nullopt, false},
      {"negative build in web is not valid", build(-3), build(2), {}, 2, false},
      {"neither valid: web kept, web.old dropped", build(0), build(-1), {}, 0, false},
      {"web.old of another kind of text", {}, Dir{true, std::string("not json")}, {}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one directory, so it is emptied first. Otherwise the build.json of build 3
    // left by the second row would complete the third row's web, which has only an index, and
    // build 3 would stay where build 2 is expected.
    fs::remove_all(root_);
    fs::create_directories(root_);
    make("web", c.web);
    make("web.old", c.old);
    make("web.new", c.staging);
    recoverInstall();
    EXPECT_FALSE(fs::exists(root_ + "/web.new"));
    EXPECT_EQ(buildIn("web"), c.webAfter);
    EXPECT_EQ(fs::exists(root_ + "/web.old"), c.oldAfter);
  }
}

TEST_F(RecoveryTest, StagingThatIsAFileIsRemoved) {
  // The temporary stream closes at the end of this statement, so the file is complete before
  // recovery runs.
  std::ofstream(root_ + "/web.new") << "x";
  recoverInstall();
  EXPECT_FALSE(fs::exists(root_ + "/web.new"));
}

// Only the existence of index.html counts, so a directory of that name passes, given a build above
// 0. A missing install directory gives false rather than an error.
TEST_F(RecoveryTest, ValidInstallAcceptsAnyKindOfIndex) {
  make("web", Dir{false, build(1).buildJson});
  fs::create_directory(root_ + "/web/index.html");
  EXPECT_TRUE(validInstall(root_ + "/web"));
  EXPECT_FALSE(validInstall(root_ + "/missing"));
}

}  // namespace
}  // namespace tavin
