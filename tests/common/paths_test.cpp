/*
 * Checks cleanPath and joinPath on text alone; no file is touched.
 */
#include "paths.h"

#include <gtest/gtest.h>

namespace tavin {
namespace {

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
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(JoinPath, SkipsEmptyElementsAndCleans) {
  // The joined whole is cleaned, not each element: in the last case "/d/web/../web.new/x" loses
  // "web" to the ".." that the third element brings.
  EXPECT_EQ(joinPath("/srv/data/", "tavin"), "/srv/data/tavin");
  EXPECT_EQ(joinPath("", "tavin"), "tavin");
  EXPECT_EQ(joinPath("/a", ""), "/a");
  EXPECT_EQ(joinPath("", ""), "");
  EXPECT_EQ(joinPath("/d", "web", "../web.new/x"), "/d/web.new/x");
}

}  // namespace
}  // namespace tavin
