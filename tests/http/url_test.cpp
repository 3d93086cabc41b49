/*
 * Checks the URL helpers against tables of inputs and expected results: path clean-up, percent
 * escaping and its reverse, splitting a request target into its parts, and the bytes a Host header
 * may hold. The tests share no state. A failing table row prints its input, so a new case needs
 * only a new row.
 */
#include "http/url.h"

#include <gtest/gtest.h>

using namespace tavin::http;

// A trailing slash survives clean-up, but a final ".." leaves none: "/a/b/.." gives "/a" while
// "/a/b/../" gives "/a/". Going above the root stays at the root.
TEST(Url, CanonicalPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"//content/x.png", "/content/x.png"},
      {"/a/../content/x.png", "/content/x.png"},
      {"/content/./x.png", "/content/x.png"},
      {"/content/", "/content/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/a//", "/a/"},
      {"/%2e%2e/x", "/%2e%2e/x"},  // escapes are ordinary characters here
      {"/a%2Fb/../c", "/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalPath(in), want) << in;
}

TEST(Url, EscapingAndValidity) {
  EXPECT_EQ(escapePath("/content/a b.png"), "/content/a%20b.png");
  // The last two bytes are one UTF-8 letter, and each byte is escaped by itself.
  EXPECT_EQ(escapePath("/a?#%\xC3\xA9"), "/a%3F%23%25%C3%A9");
  EXPECT_EQ(escapePath("/$&+,:;=@-_.~"), "/$&+,:;=@-_.~");
  std::string out;
  EXPECT_TRUE(unescape("/a%2Fb%41", out));
  EXPECT_EQ(out, "/a/bA");
  for (const char* bad : {"%", "%4", "%zz", "/a%g1"}) EXPECT_FALSE(unescape(bad, out)) << bad;
  EXPECT_TRUE(validEncodedPath("/a%20b(c)!*'[]"));
  EXPECT_FALSE(validEncodedPath("/a{b}"));
  EXPECT_FALSE(validEncodedPath("/\xC3\xA9"));
}

// The path is unescaped while rawPath keeps the escapes. User information before "@" is dropped
// from the host.
TEST(Url, Targets) {
  struct Case {
    std::string method, target;
    bool ok;
    std::string path, rawPath, query, host;
  };
  const Case cases[] = {
      {"GET", "/a%20b?q=1", true, "/a b", "/a%20b", "q=1", ""},
      {"GET", "*", true, "*", "", "", ""},
      {"GET", "http://localhost:47816/x", true, "/x", "/x", "", "localhost:47816"},
      {"GET", "http://user@[::1]:80", true, "", "", "", "[::1]:80"},
      {"GET", "HTTP://127.0.0.1?z", true, "", "", "z", "127.0.0.1"},
      {"CONNECT", "localhost:443", true, "", "", "", "localhost:443"},
      {"GET", "http://h:8x/", false, "", "", "", ""},
      {"GET", "http://h%zz/", false, "", "", "", ""},
      {"GET", "1http://h/", false, "", "", "", ""},
      {"GET", "/bad%", false, "", "", "", ""},
      {"GET", "", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    // A fresh Target for each row keeps fields of an earlier row from satisfying a later one.
    Target t;
    ASSERT_EQ(parseTarget(c.method, c.target, t), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.rawPath, c.rawPath) << c.target;
    EXPECT_EQ(t.rawQuery, c.query) << c.target;
    EXPECT_EQ(t.host, c.host) << c.target;
  }
}

TEST(Url, HostHeaderBytes) {
  for (const char* ok : {"", "127.0.0.1:47816", "[::1]:80", "a_b-c~d"})
    EXPECT_TRUE(validHostHeader(ok)) << ok;
  for (const char* bad : {"a b", "a/b", "a@b", "\xC3\xA9", "a\"b"}) EXPECT_FALSE(validHostHeader(bad)) << bad;
}
