// Manifest decoding: reading rules, wrong types anywhere, the first value only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater/manifest.h"

namespace tavin {
namespace {

// Member names match in any letter case ("Build", "BASE", "Size"), an unknown member is skipped
// however deeply it is nested, and reading ends with the outer brace, so the words after it do no
// harm.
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
  // A platform whose value is null still gets its key in the map, so finding the key does not mean
  // that a base or files were given.
  EXPECT_EQ(a.Platforms.count("mac"), 1u);
  const platformEntry& win = a.Platforms.at("win");
  EXPECT_EQ(win.Base, "/b/12/");
  ASSERT_EQ(win.Files.size(), 2u);
  EXPECT_EQ(win.Files[0].Name, "index.html");
  EXPECT_EQ(win.Files[0].SHA256, "AB");
  EXPECT_EQ(win.Files[1].SHA256, "ef");  // the later member wins
  EXPECT_EQ(win.Files[0].Size, 70);
  // This file gives size 5 and then null. The later null clears the earlier number instead of
  // being passed over, so the size ends up unset.
  EXPECT_FALSE(win.Files[1].Size);
  EXPECT_EQ(m->at("other").Build, 3);
}

// One value of the wrong type makes the whole manifest unreadable, even in the entry of an
// application nobody asked for, while null passes wherever it is tried here. Whole numbers must be
// written as such and fit 64 bits: 9223372036854775808 is one too many for a build, and 1e3 is
// refused although it equals 1000. Sizes must also not be below 0.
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
    // Only readability is compared, because a readable manifest may be empty, as "null" and "{}"
    // are.
    EXPECT_EQ(decodeManifest(c.text).has_value(), c.readable);
  }
}

// Feeding one byte at a time splits every name, number and string between calls, so the decoder
// must carry unfinished tokens over from one feed to the next.
TEST(Manifest, DecodesAcrossChunksAndStopsAfterTheFirstValue) {
  const std::string text = R"({"lumero": {"build": 1234567, "version": "a long version text"}} {"x": )";
  ManifestDecoder d;
  // Counts the bytes after which feed still wanted more; the byte that makes it return false is
  // not counted.
  size_t i = 0;
  while (i < text.size() && d.feed(std::string_view(text).substr(i, 1))) ++i;
  // Seven characters follow the complete object, so a feed that turns false on its closing brace
  // leaves i at size() - 8, while a decoder that read on to the end would leave it at size().
  EXPECT_LT(i, text.size() - 3);  // stopped asking once the object was complete
  const auto m = d.finish();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("lumero").Build, 1234567);
  EXPECT_EQ(m->at("lumero").Version, "a long version text");
}

// A null manifest is readable and offers nothing, which callers must keep apart from the nullopt
// of an unreadable one.
TEST(Manifest, NullTopLevelIsEmpty) {
  const auto m = decodeManifest(" null ");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->empty());
}

}  // namespace
}  // namespace tavin
