// Manifest decoding: reading rules, wrong types anywhere, the first value only; and file names.
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <vector>

#include "updater/manifest.h"

namespace tavin {
namespace {

TEST(Manifest, ReadsEntriesWithMemberRules) {
  const auto m = decodeManifest(R"({
    "lumero": {"version": "2.0", "Build": 12, "extra": [1, {"x": null}],
               "platforms": {"win": {"BASE": "/b/12/", "files": [
                 {"name": "index.html", "SHA256": "AB", "Size": 70},
                 {"name": "a.js", "sha256": "cd", "sha256": "ef", "size": 5, "size": null}]},
                             "mac": null}},
    "other": {"build": 3}
  } trailing text that is never looked at)");
  ASSERT_TRUE(m);
  const appEntry& a = m->at("lumero");
  EXPECT_EQ(a.Version, "2.0");
  EXPECT_EQ(a.Build, 12);
  EXPECT_EQ(a.Platforms.count("mac"), 1u);
  const platformEntry& win = a.Platforms.at("win");
  EXPECT_EQ(win.Base, "/b/12/");
  ASSERT_EQ(win.Files.size(), 2u);
  EXPECT_EQ(win.Files[0].Name, "index.html");
  EXPECT_EQ(win.Files[0].SHA256, "AB");
  EXPECT_EQ(win.Files[1].SHA256, "ef");  // the later member wins
  EXPECT_EQ(win.Files[0].Size, 70);
  EXPECT_FALSE(win.Files[1].Size);
  EXPECT_EQ(m->at("other").Build, 3);
}

TEST(Manifest, ReadableOrNot) {
  struct Case {
    const char* text;
    bool readable;
  };
  const Case cases[] = {
      {"null", true},
      {"{}", true},
      {R"({"lumero": null})", true},
      {R"({"lumero": {"build": null, "version": null, "platforms": {"win": {"files": [null]}}}})", true},
      {R"({"lumero": {"build": -9223372036854775808}})", true},
      {R"({"lumero": {"unknown": {"deep": [true, 1.5, "x"]}}})", true},
      {"", false},
      {"not json", false},
      {"[]", false},
      {R"("text")", false},
      {R"({"lumero": {"build": 1})", false},  // cut short
      {R"({"lumero": {"build": "12"}})", false},
      {R"({"lumero": {"build": 12.5}})", false},
      {R"({"lumero": {"build": 1e3}})", false},
      {R"({"lumero": {"build": 9223372036854775808}})", false},
      {R"({"lumero": {"build": 1}, "other": {"build": "3"}})", false},  // another application's entry
      {R"({"lumero": []})", false},
      {R"({"lumero": {"platforms": []}})", false},
      {R"({"lumero": {"platforms": {"win": "x"}}})", false},
      {R"({"lumero": {"platforms": {"win": {"base": 1}}}})", false},
      {R"({"lumero": {"platforms": {"win": {"files": {}}}}})", false},
      {R"({"lumero": {"platforms": {"win": {"files": ["a.js"]}}}})", false},
      {R"({"lumero": {"platforms": {"win": {"files": [{"name": true}]}}}})", false},
      {R"({"lumero": {"version": 2}})", false},
      {R"({"a": {"platforms": {"win": {"files": [{"size": 0}, {"size": 9223372036854775807}]}}}})", true},
      {R"({"a": {"platforms": {"win": {"files": [{"size": -1}]}}}})", false},
      {R"({"a": {"platforms": {"win": {"files": [{"size": "1"}]}}}})", false},
      {R"({"a": {"platforms": {"win": {"files": [{"size": 1.0}]}}}})", false},
      {R"({"a": {"platforms": {"win": {"files": [{"size": 9223372036854775808}]}}}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeManifest(c.text).has_value(), c.readable);
  }
}

TEST(Manifest, DecodesAcrossChunksAndStopsAfterTheFirstValue) {
  const std::string text = R"({"lumero": {"build": 1234567, "version": "a long version text"}} {"x": )";
  ManifestDecoder d;
  size_t i = 0;
  while (i < text.size() && d.feed(std::string_view(text).substr(i, 1))) ++i;
  EXPECT_LT(i, text.size() - 3);  // stopped asking once the object was complete
  const auto m = d.finish();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("lumero").Build, 1234567);
  EXPECT_EQ(m->at("lumero").Version, "a long version text");
}

TEST(Manifest, NullTopLevelIsEmpty) {
  const auto m = decodeManifest(" null ");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->empty());
}

TEST(FileName, Pattern) {
  const std::pair<std::string, bool> cases[] = {
      {"index.html", true},
      {"a", true},
      {"9_x-y.Z", true},
      {"", false},
      {".hidden", false},
      {"-a", false},
      {"a/b", false},
      {"..", false},
      {"a b", false},
      {"a\n", false},
      {"\xC3\xA9.js", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {std::string(1 << 20, 'n'), true},
      {std::string(1 << 20, 'n') + "/", false},
  };
  // Matched on a thread with a small stack, as the server's request threads have: a matcher that
  // recurses per character would not survive the long names.
  std::vector<bool> got;
  const auto match = [](void* p) -> void* {
    auto* out = static_cast<std::pair<const decltype(cases)*, std::vector<bool>*>*>(p);
    for (const auto& c : *out->first) out->second->push_back(isBuildFileName(c.first));
    return nullptr;
  };
  std::pair<const decltype(cases)*, std::vector<bool>*> work{&cases, &got};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 << 10);
  pthread_t small;
  ASSERT_EQ(pthread_create(&small, &attr, match, &work), 0);
  pthread_join(small, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i], cases[i].second) << cases[i].first.substr(0, 40);
  }
}

TEST(Manifest, BuildFilePathsAreFoldersOfBuildFileNames) {
  std::string deepest, tooDeep;
  for (int i = 0; i < 15; ++i) deepest += "d/";
  const std::pair<std::string, bool> cases[] = {
      {"index.html", true},
      {"assets/app-3f2a.js", true},
      {deepest + "f", true},
      {deepest + "d/f", false},                // 17 levels
      {"a/" + std::string(1023, 'n'), false},  // 1,025 bytes
      {"a/" + std::string(1022, 'n'), true},
      {"", false},
      {"/etc/passwd", false},
      {"a//b", false},
      {"a/", false},
      {"a/./b", false},
      {"a/../b", false},
      {"../b", false},
      {"a/.git/b", false},
      {"a\\b/c", false},
      {"a/b\n", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(isBuildFilePath(name), ok) << name.substr(0, 40);
}

}  // namespace
}  // namespace tavin
