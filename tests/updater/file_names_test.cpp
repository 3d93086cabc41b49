// The rule for a build's file names: what bundlers write passes, what is not a plain file below the
// app's folder is refused with its reason, and the one message lists every refused name.
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <vector>

#include "updater/file_names.h"

namespace tavin {
namespace {

TEST(BuildNames, BundlerNamesPassAndOthersSayWhy) {
  std::string deepest;
  for (int i = 0; i < 15; ++i) deepest += "d/";
  // clang-format off
  const std::pair<std::string, std::string> cases[] = {  // name, what the reason says ("" = allowed)
      {"index.html", ""},
      {"_next/static/chunks/pages/_app-3f2a.js", ""},
      {"_app/immutable/entry/start.js", ""},
      {"node_modules/@scope/pkg/index.js", ""},
      {"vs/editor/_.contribution.js", ""},
      {"routes/[id]/+page.js", ""},
      {"assets/my file (1).png", ""},
      {"fonts/caf\xC3\xA9/\xE6\x96\x87\xE5\xAD\x97.woff2", ""},
      {"a?b#c%41&=;,~$!'.js", ""},
      {"sub/__x.js", ""},
      {"-dash", ""},
      {deepest + "f", ""},
      {"a/" + std::string(255, 'n'), ""},
      {"", "empty"},
      {"/etc/passwd", "empty part"},
      {"a//b", "empty part"},
      {"a/", "empty part"},
      {"a/./b", "a part is \".\""},
      {"../b", "a part is \"..\""},
      {"a/.git/b", "starts with \".\""},
      {".env", "starts with \".\""},
      {"a\\b/c", "backslash"},
      {"a/b\n", "control character"},
      {std::string("a\0b", 3), "control character"},
      {"a\x7f", "control character"},
      {"\xC3(.js", "not valid UTF-8"},
      {"__version", "launcher's own address"},
      {deepest + "d/f", "levels deep"},
      {"a/" + std::string(256, 'n'), "longer than 255 bytes"},
      {std::string(5, 'd') + "/" + std::string(4, 'n') + std::string(1016, '/'), "longer than 1024 bytes"},
  };
  // clang-format on
  // Checked on a thread with a small stack, as the server's request threads have: a matcher that
  // recursed per character would not survive the long names.
  std::vector<std::string> got;
  const auto check = [](void* p) -> void* {
    auto* work = static_cast<std::pair<const decltype(cases)*, std::vector<std::string>*>*>(p);
    for (const auto& c : *work->first) work->second->push_back(buildNameProblem(c.first));
    return nullptr;
  };
  std::pair<const decltype(cases)*, std::vector<std::string>*> work{&cases, &got};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 << 10);
  pthread_t small;
  ASSERT_EQ(pthread_create(&small, &attr, check, &work), 0);
  pthread_join(small, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& [name, reason] = cases[i];
    if (reason.empty()) {
      EXPECT_EQ(got[i], "") << name.substr(0, 60);
    } else {
      EXPECT_NE(got[i].find(reason), std::string::npos) << name.substr(0, 60) << " -> " << got[i];
    }
    EXPECT_EQ(isBuildFilePath(name), reason.empty()) << name.substr(0, 60);
  }
}

TEST(BuildNames, OneMessageListsEveryRefusedNameShownSafely) {
  const std::vector<std::string> names = {"ok.js", "a/.DS_Store", "x\x1b[2J.js", "_next/b.js", "a\\b"};
  const std::vector<refusedName> refused = refusedBuildNames(names);
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0].name, "a/.DS_Store");
  EXPECT_EQ(refused[1].name, "x\x1b[2J.js");
  EXPECT_EQ(refused[2].name, "a\\b");
  const std::string text = refusedNamesMessage(refused);
  EXPECT_TRUE(text.starts_with("3 file names are not allowed in a build:\n")) << text;
  EXPECT_NE(text.find("\n  \"a/.DS_Store\": a part starts with \".\""), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"x\\x1b[2J.js\": it holds a control character\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"a\\\\b\": it holds a backslash\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_TRUE(refusedNamesMessage({{"a/", "x"}}).starts_with("1 file name is not allowed")) << text;
}

}  // namespace
}  // namespace tavin
