/*
 * Checks the path helpers. The cleaning, joining and base name tests compare text alone and touch
 * no file, while the makeDirectories test works in a temporary folder and reads back the modes and
 * the name of the path that failed.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "files.h"

namespace tavin {
namespace {

// A ".." cancels the element before it, is dropped at the root, and stays when a relative path has
// nothing left to cancel: in "a/b/../../.." two cancel and the third remains.
TEST(CleanPath, LexicalRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//srv//data/", "/srv/data"},
      {"/srv/./data/.", "/srv/data"},
      {"/srv/x/../data", "/srv/data"},
      {"/../x", "/x"},
      {"a/b/../../..", ".."},
      {"./.local/share", ".local/share"},
      {"a/../../b", "../b"},
      {"a/..", "."},
      {"./", "."},
      {"/..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(JoinPath, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(joinPath("/srv/data/", "tavin"), "/srv/data/tavin");
  EXPECT_EQ(joinPath("", "tavin"), "tavin");
  EXPECT_EQ(joinPath("/a", ""), "/a");
  EXPECT_EQ(joinPath("", ""), "");
  EXPECT_EQ(joinPath("/d", "web", "../web.new/x"), "/d/web.new/x");
}

TEST(BaseName, WhatFollowsTheLastSlash) {
  EXPECT_EQ(baseName("web/models/chair.glb"), "chair.glb");
  EXPECT_EQ(baseName("index.html"), "index.html");
  EXPECT_EQ(baseName("/srv/data/"), "");
  EXPECT_EQ(baseName(""), "");
}

TEST(MakeDirectories, CreatesParentsAndNamesTheFailingOne) {
  test::TempDir t;
  // The umask belongs to the whole process: 022 lets 0755 through unchanged, and the old value is
  // put back at the end.
  const mode_t old = ::umask(022);
  const std::string deep = t.root() + "/x/y/z/";
  std::string failed;
  EXPECT_EQ(makeDirectories(deep, 0755, failed), 0);
  EXPECT_EQ(makeDirectories(deep, 0755, failed), 0);  // already there
  EXPECT_EQ(failed, "");
  struct stat st;
  ASSERT_EQ(::stat((t.root() + "/x/y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  test::writeFile(t.path("file"), "x");
  EXPECT_EQ(makeDirectories(t.root() + "/file", 0755, failed), ENOTDIR);
  EXPECT_EQ(failed, t.root() + "/file");
  failed.clear();
  EXPECT_EQ(makeDirectories(t.root() + "/file/a/b", 0755, failed), ENOTDIR);
  EXPECT_EQ(failed, t.root() + "/file");
  ::umask(077);
  // 0755 with the bits of 077 taken away leaves 0700.
  EXPECT_EQ(makeDirectories(t.root() + "/masked", 0755, failed), 0);
  ASSERT_EQ(::stat((t.root() + "/masked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ::umask(old);
}

}  // namespace
}  // namespace tavin
