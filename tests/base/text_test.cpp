// The shared text helpers, one table each.
#include "base/text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tavin {
namespace {

TEST(Text, LowerAndTrim) {
  EXPECT_EQ(lowerASCII("Content-TYPE: X1"), "content-type: x1");
  EXPECT_EQ(lowerASCII("\xC3\x84Z@[`{"), "\xC3\x84z@[`{");  // only A-Z change; UTF-8 bytes stay
  EXPECT_EQ(lowerASCII(""), "");

  struct Case {
    std::string_view in, both, left;
  } cases[] = {
      {" \t a b \r\n", "a b", "a b \r\n"}, {"a", "a", "a"}, {"", "", ""}, {" \r\n\t", "", ""},
      {"\va\f", "\va\f", "\va\f"},  // only space, tab, CR and LF are trimmed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.both) << c.in;
    EXPECT_EQ(trimSpaceLeft(c.in), c.left) << c.in;
  }
}

TEST(Text, UTF8) {
  struct Case {
    std::string_view bytes;
    size_t length;  // of the sequence at 0; 0 when invalid
    char32_t cp;
  } cases[] = {
      {"a", 1, U'a'},
      {"\x7F", 1, 0x7F},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\xAF", 0, 0},          // overlong '/'
      {"\xC1\xBF", 0, 0},          // overlong
      {"\xE0\x80\xAF", 0, 0},      // overlong
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},  // no such lead byte
      {"\xC3", 0, 0},              // cut short
      {"\xE2\x82", 0, 0},          // cut short
      {"\xC3\x28", 0, 0},          // not a continuation byte
      {"\x80", 0, 0},              // continuation without a lead
      {"\xFF", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    char32_t cp = 0;
    EXPECT_EQ(decodeUTF8(c.bytes, 0, cp), c.length);
    EXPECT_EQ(validUTF8(c.bytes), c.length == c.bytes.size());
    if (c.length == 0) continue;
    EXPECT_EQ(cp, c.cp);
    std::string encoded;
    appendUTF8(encoded, cp);
    EXPECT_EQ(encoded, c.bytes);
  }
  EXPECT_TRUE(validUTF8(""));
  EXPECT_TRUE(validUTF8("a\xC3\xA9z\xF0\x9F\x98\x80"));
  EXPECT_FALSE(validUTF8("abc\xC3"));
  char32_t cp = 0;
  EXPECT_EQ(decodeUTF8("ab\xE2\x82\xAC", 2, cp), 3u);  // decodes from the given index
  EXPECT_EQ(cp, 0x20ACu);
}

TEST(Text, HostOfURL) {
  struct Case {
    std::string_view url, host;
  } cases[] = {
      {"https://updates.tavin.example", "updates.tavin.example"},
      {"https://localhost:47843", "localhost"},
      {"https://user:pw@host.example:8443/path?q", "host.example"},
      {"https://host.example/a@b", "host.example"},  // an @ in the path is not user information
      {"https://[::1]:443", "::1"},
      {"https://[::1", "::1"},
      {"updates.tavin.example/x", "updates.tavin.example"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hostOf(c.url), c.host) << c.url;
}

TEST(Text, LowerHex) {
  const unsigned char bytes[] = {0x00, 0x09, 0xab, 0xF0, 0xff};
  EXPECT_EQ(lowerHex(bytes), "0009abf0ff");
  EXPECT_EQ(lowerHex({bytes, 0}), "");
}

TEST(Text, EscapeControls) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"index.html", "index.html"},
      {"caf\xc3\xa9 \xe2\x82\xac.js", "caf\xc3\xa9 \xe2\x82\xac.js"},  // UTF-8 letters stay
      {"a\x1b[31mb\x07", "a\\x1b[31mb\\x07"},                          // ESC and BEL
      {"tab\tnew\nline\x7f", "tab\\x09new\\x0aline\\x7f"},
      {"\xc2\x9b"
       "2J",
       "\\u009b2J"},  // C1 CSI in its UTF-8 form
      {"\x9b"
       "2J",
       "\\x9b2J"},             // the raw byte, not UTF-8
      {"a\\x1b", "a\\\\x1b"},  // a backslash cannot fake an escape
      {std::string_view("a\0b", 3), "a\\x00b"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeControls(c.in), c.out) << c.in;
  EXPECT_EQ(escapeControls("one\n\x1b\rtwo\n", true), "one\n\\x1b\\x0dtwo\n");
}

TEST(Text, ErrorTextStartsLowerUnlessAnAcronym) {
  struct Case {
    int err;
    std::string_view text;
  } cases[] = {
      {ENOENT, "no such file or directory"}, {EACCES, "permission denied"},   {ENOTDIR, "not a directory"},
      {ENOSPC, "no space left on device"},   {EDOTDOT, "RFS specific error"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorText(c.err), c.text) << c.err;
}

}  // namespace
}  // namespace tavin
