/*
 * Checks how a build record is decoded and how the build in force is chosen between the pack and
 * an installed folder. The decoding tests hand JSON text straight to decodeBuildInfo and
 * matchMember. The ActiveBuild tests write a pack and an installed web folder under a temporary
 * directory, then ask bundledBuild, updatedWeb and activeBuild for the result. Those functions
 * take their input from the shared dataDir and appPack, so the fixture sets both before a call and
 * clears them after each test.
 */
#include "updater/build_info.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <memory>

#include "base/settings.h"
#include "base/state.h"
#include "base/text.h"
#include "files.h"
#include "pack/pack.h"
#include "test_pack.h"

namespace tavin {
namespace {

using test::PackFile;
using test::TempDir;
using test::writeFile;
using test::writePack;

// want lists app, version and build in that order. A field that is missing or has the wrong type
// is expected as an empty string or 0.
struct DecodeCase {
  const char* text;
  buildInfo want;
};

TEST(DecodeBuildInfo, ReadingRules) {
  const DecodeCase cases[] = {
      {R"({"app":"lumero","version":"1.2.0","build":12})", {"lumero", "1.2.0", 12}},
      {R"(  {"build":7}  )", {"", "", 7}},
      {R"({"Build":8,"APP":"x","Version":"v"})", {"x", "v", 8}},
      // exact name first, whatever the order; otherwise the later member wins
      {R"({"build":3,"Build":9})", {"", "", 9}},
      {R"({"BUILD":9,"build":3})", {"", "", 3}},
      {R"({"build":3,"build":4})", {"", "", 4}},
      // Unicode simple folding: LONG S matches the s of "version"
      {"{\"ver\xC5\xBFion\":\"long-s\"}", {"", "long-s", 0}},
      // wrong types empty only their own field
      {R"({"app":"a","version":"v","build":"12"})", {"a", "v", 0}},
      {R"({"app":"a","build":12.5})", {"a", "", 0}},
      {R"({"build":1e2,"version":"v"})", {"", "v", 0}},
      {R"({"build":12.0})", {"", "", 0}},
      {R"({"build":{"n":5},"app":"a"})", {"a", "", 0}},
      {R"({"app":["x"],"build":2})", {"", "", 2}},
      {R"({"app":7,"version":true,"build":false})", {"", "", 0}},
      {R"({"app":null,"build":null})", {"", "", 0}},
      {R"({"build":5,"build":"x"})", {"", "", 0}},
      // limits of signed 64 bits
      {R"({"build":9223372036854775807})", {"", "", INT64_MAX}},
      {R"({"build":-9223372036854775808})", {"", "", INT64_MIN}},
      {R"({"build":9223372036854775808})", {"", "", 0}},
      {R"({"build":-9223372036854775809})", {"", "", 0}},
      {R"({"build":-1})", {"", "", -1}},
      // nested members do not count
      {R"({"meta":{"build":5,"app":"inner"},"version":"v"})", {"", "v", 0}},
      {R"({"list":[{"build":5}],"build":2})", {"", "", 2}},
      {R"({"app":"a\u00e9\"b"})", {"a\xC3\xA9\"b", "", 0}},
      {R"({"other":1,"build":6})", {"", "", 6}},
      // not JSON, or not an object: the empty record
      {"", {}},
      {"not json", {}},
      {R"(["build",5])", {}},
      {"5", {}},
      {R"({"build":5)", {}},
      {R"({"build":5} x)", {}},
      {R"({"build":5}{})", {}},
      {R"({"build":5,})", {}},
      {R"({"build":5 /* c */})", {}},
      {"{\"app\":\"\xFF\",\"build\":5}", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeBuildInfo(c.text), c.want) << c.text;
  }
}

TEST(DecodeBuildInfo, StringsAndKeysSplitAcrossParts) {
  // Long keys and values arrive from the parser in several parts.
  const std::string longVersion(100000, 'v');
  // The unknown key of 70001 characters must be skipped as a whole and the version of 100000 kept
  // as a whole. The build after them shows that decoding stays in step.
  const std::string text =
      R"({"x)" + std::string(70000, 'k') + R"(":1,"version":")" + longVersion + R"(","build":4})";
  EXPECT_EQ(decodeBuildInfo(text), (buildInfo{"", longVersion, 4}));
}

TEST(MatchMember, ExactThenFolded) {
  constexpr std::array<std::string_view, 3> names = {"app", "version", "build"};
  // The result is the position in names, here 2 for the third, or -1 for no match. The whole name
  // must match, so "builds" gives -1.
  EXPECT_EQ(matchMember("build", names), 2);
  EXPECT_EQ(matchMember("bUiLd", names), 2);
  EXPECT_EQ(matchMember("VERSION", names), 1);
  EXPECT_EQ(matchMember("builds", names), -1);
  EXPECT_EQ(matchMember("", names), -1);
  constexpr std::array<std::string_view, 1> kelvin = {"kind"};
  // The three bytes are the Kelvin sign, U+212A, which Unicode folds to k. A comparison that
  // folded only ASCII letters would give -1.
  EXPECT_EQ(matchMember("\xE2\x84\xAAind", kelvin), 0);
}

// The build in force, from a pack and an installed directory under a temporary dataDir.
class ActiveBuild : public ::testing::Test {
 protected:
  void SetUp() override { dataDir = tmp.path("data"); }
  void TearDown() override {
    // appPack only borrows the pack that the fixture owns, so it is cleared before the fixture is
    // destroyed and the pointer would dangle.
    appPack = nullptr;
    dataDir.clear();
  }
  void usePack(const std::vector<PackFile>& files) {
    writePack(tmp.path("app.pack"), files);
    PackError err;
    // Assigning here frees the pack of an earlier call, so appPack has to be set again below
    // before anything reads it.
    pack = OpenPack(tmp.path("app.pack"), err);
    ASSERT_TRUE(pack) << "kind " << int(err.kind) << ", errno " << err.err;
    appPack = pack.get();
  }
  // Writes into the folder without emptying it: withIndex = false adds no index.html but leaves
  // one from an earlier call in place.
  void install(const std::string& buildJson, bool withIndex = true) {
    writeFile(tmp.path("data/web/build.json"), buildJson);
    if (withIndex) writeFile(tmp.path("data/web/index.html"), "<p>new</p>");
  }

  // Declared before pack, so it is destroyed after it: the pack is closed before its folder is
  // deleted.
  TempDir tmp;
  std::unique_ptr<Pack> pack;
};

TEST_F(ActiveBuild, NoPackGivesAppIdentifier) {
  appPack = nullptr;
  EXPECT_EQ(bundledBuild(), (buildInfo{std::string(settings::appID), "", 0}));
  EXPECT_EQ(activeBuild(), bundledBuild());
}

TEST_F(ActiveBuild, PackRecordStoredAndDeflated) {
  for (bool deflate : {false, true}) {
    usePack({{"web/build.json", R"({"app":"lumero","version":"1.0.0","build":7})", deflate}});
    EXPECT_EQ(bundledBuild(), (buildInfo{"lumero", "1.0.0", 7})) << deflate;
  }
  // This pack opens but has no record, which gives the same fallback to the app identifier as
  // having no pack.
  usePack({{"web/index.html", "x"}});
  EXPECT_EQ(bundledBuild(), (buildInfo{std::string(settings::appID), "", 0}));
}

struct ChoiceCase {
  const char* name;
  const char* packJson;       // nullptr: the pack has no web/build.json
  const char* installedJson;  // nullptr: nothing installed
  bool index;
  bool installedWins;
};

TEST_F(ActiveBuild, ChoiceOfBuild) {
  // The installed build wins only if its index exists and its number is greater. A number written
  // as text, or a broken record, counts as 0: that loses to 0 in the pack but wins over -3. A pack
  // without a record counts as 0 too, so build 1 beats it.
  const ChoiceCase cases[] = {
      {"nothing installed", R"({"build":7})", nullptr, true, false},
      {"equal numbers", R"({"build":7})", R"({"build":7})", true, false},
      {"newer", R"({"build":7})", R"({"build":8,"version":"8.0"})", true, true},
      {"newer without index", R"({"build":7})", R"({"build":8})", false, false},
      {"other app still wins", R"({"build":7})", R"({"app":"other","build":8})", true, true},
      {"pack without record", nullptr, R"({"build":1})", true, true},
      {"build as text", R"({"build":0})", R"({"build":"8"})", true, false},
      {"build as text, negative pack", R"({"build":-3})", R"({"build":"8"})", true, true},
      {"signed comparison", R"({"build":0})", R"({"build":-1})", true, false},
      {"capitalised member", R"({"build":7})", R"({"Build":9})", true, true},
      {"broken installed record", R"({"build":-3})", "{broken", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case installed; otherwise the "newer without index" case would find
    // the index of the one before it.
    std::filesystem::remove_all(tmp.path("data"));
    std::vector<PackFile> files = {{"web/index.html", "<p>old</p>"}};
    if (c.packJson) files.push_back({"web/build.json", c.packJson});
    usePack(files);
    if (c.installedJson) install(c.installedJson, c.index);
    const auto dir = updatedWeb();
    EXPECT_EQ(dir.has_value(), c.installedWins);
    if (c.installedWins) {
      EXPECT_EQ(*dir, tmp.path("data/web"));
      EXPECT_EQ(activeBuild(), decodeBuildInfo(c.installedJson));
    } else {
      EXPECT_EQ(activeBuild(), bundledBuild());
    }
  }
}

TEST_F(ActiveBuild, IndexMayBeAnyKindOfEntry) {
  usePack({{"web/build.json", R"({"build":1})"}});
  install(R"({"build":2})", false);
  // A directory named index.html is enough, so the check asks only whether the entry exists.
  std::filesystem::create_directories(tmp.path("data/web/index.html"));
  EXPECT_TRUE(updatedWeb());
}

// A record is a small regular file: anything else in its place is not waited for or read whole.
TEST_F(ActiveBuild, OnlySmallRegularFilesAreRecords) {
  usePack({{"web/build.json", R"({"build":1,"version":"1"})"}});
  const std::filesystem::path record = tmp.path("data/web/build.json");
  const std::string json = R"({"build":2,"version":"two"})";
  install(json);

  // Padded with blanks to exactly the limit it is read; one byte more gives the empty record.
  writeFile(record, json + std::string((1 << 20) - json.size(), ' '));
  EXPECT_EQ(activeBuild().Version, "two");
  EXPECT_EQ(readBuildInfo(record.string()).Build, 2);
  writeFile(record, json + std::string((1 << 20) - json.size() + 1, ' '));
  // The oversized record reads as build 0, which is not above the pack's 1, so the pack's build
  // stays in force.
  EXPECT_FALSE(updatedWeb());
  EXPECT_EQ(readBuildInfo(record.string()), buildInfo{});

  // A FIFO nobody writes to would block an ordinary open for ever.
  std::filesystem::remove(record);
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  EXPECT_FALSE(updatedWeb());
  EXPECT_EQ(activeBuild().Version, "1");
  EXPECT_EQ(readBuildInfo(record.string()), buildInfo{});

  std::filesystem::remove(record);
  std::filesystem::create_directory(record);
  EXPECT_FALSE(updatedWeb());

  // The pack's record is bounded the same way.
  usePack({{"web/build.json", R"({"build":5})" + std::string(1 << 20, ' '), true}});
  EXPECT_EQ(bundledBuild(), buildInfo{});
}

TEST_F(ActiveBuild, RecordIsReadAfresh) {
  usePack({{"web/build.json", R"({"build":1,"version":"1"})"}});
  install(R"({"build":2,"version":"two"})");
  EXPECT_EQ(activeBuild().Version, "two");
  // Each call must read the file again: a value kept from the first call would still say "two"
  // here.
  install(R"({"build":3,"version":"three"})");
  EXPECT_EQ(activeBuild().Version, "three");
  // index.html stays behind, but without its record the installed folder no longer counts and the
  // pack's build returns.
  std::filesystem::remove(tmp.path("data/web/build.json"));
  EXPECT_EQ(activeBuild().Version, "1");
}

}  // namespace
}  // namespace tavin
