/*
 * Drives serveContent with made-up requests and in-memory sources, then compares the status,
 * headers and body caught by a FakeReply. The tests go through run, which builds the request and
 * sets the headers a content route would have set, except the last one, which calls deliveryError
 * directly. The sources also count bytes read or steps back, so the tests check how the content
 * was fetched as well as what was sent. They cover conditional requests, single and multiple
 * ranges, the choice of media type, and sources that cannot seek or should only be read forward.
 */
#include "delivery/content_delivery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>

#include "delivery/media_types.h"
#include "fake_reply.h"

namespace tavin {
namespace {

using namespace std::chrono_literals;
using test::BufferSource;
using test::FakeReply;
using test::ForwardOnlySource;
using test::StringSource;
using Time = std::chrono::system_clock::time_point;

// Sun, 06 Nov 1994 08:49:37 GMT, plus a fraction that Last-Modified and the comparisons drop.
const Time modified = Time(784111777s) + 600ms;
// The same second as `modified`, so a row sending this date back shows that the extra 600 ms do
// not make the content look newer.
const std::string lastModified = "Sun, 06 Nov 1994 08:49:37 GMT";
// Each byte is the digit of its own offset, so a body shows at once which range was sent: offsets
// 3 to 4 give "34".
const std::string digits = "0123456789";

using Fields = std::vector<std::pair<std::string, std::string>>;
using Expected = std::vector<std::pair<std::string, std::optional<std::string>>>;  // nullopt: absent

// One row of the request table. The members with defaults come last, so a row names them only when
// it needs other content, another time or a tag. An empty etag means the reply has no entity tag,
// and Time{} (the epoch) counts as no known modification time: no Last-Modified goes out and date
// conditions have no effect, except that an If-Range date then refuses the range.
struct Case {
  const char* what;
  std::string method;
  Fields request;
  int status;
  std::string body;
  Expected headers;
  std::string content = digits;
  Time modTime = modified;
  std::string etag = {};
};

// Sends one request through serveContent. Only `name` takes part in choosing the type; the request
// path is the same for every call. Headers already set on `w` stay, which is how a test presets a
// Content-Type.
void run(FakeReply& w, const std::string& method, const Fields& fields, ByteSource& src, Time modTime,
         std::string_view name = "model.glb", std::string_view etag = {}) {
  http::Request r;
  r.method = method;
  r.path = "/content/model.glb";
  for (const auto& [k, v] : fields) r.headers.add(k, v);
  // What the content routes set before handing over; error replies must drop Cache-Control.
  w.header().set("Cache-Control", "no-cache");
  w.header().set("Access-Control-Allow-Origin", "*");
  serveContent(w, r, name, modTime, src, etag);
}

class ContentDeliveryTest : public ::testing::Test {
 protected:
  // The tables expect model/gltf-binary for a .glb name, so the launcher's types are registered
  // once, before the first test of the suite.
  static void SetUpTestSuite() { registerLauncherTypes(); }
};

// The rows pin which condition wins. If-Match is decided before If-Unmodified-Since, and
// If-None-Match hides If-Modified-Since even when its tag does not match. A failed If-None-Match
// gives 304 on GET and HEAD but 412 on POST. For ranges on ten bytes, "bytes=3-100" is cut to 3-9,
// while "bytes=0-,0-" adds up to 20 bytes, more than the content, so the whole content is sent
// with 200.
TEST_F(ContentDeliveryTest, RequestTable) {
  const std::string glb = "model/gltf-binary";
  // This and the next are the same instant as lastModified in the two older HTTP date forms, so
  // both must lead to 304.
  const std::string rfc850 = "Sunday, 06-Nov-94 08:49:37 GMT";
  const std::string asctime = "Sun Nov  6 08:49:37 1994";
  // The quotes are part of the tag. Putting W/ in front makes its weak form, which matches for
  // If-None-Match but not for If-Match or If-Range.
  const std::string tag = "\"b7-p0a1b2c3d-a\"";
  // One second before lastModified, the smallest step an HTTP date can express.
  const std::string earlier = "Sun, 06 Nov 1994 08:49:36 GMT";
  // clang-format off
  const Case cases[] = {
      {"plain GET", "GET", {}, 200, digits, {{"Content-Length", "10"}, {"Accept-Ranges", "bytes"}, {"Last-Modified", lastModified}, {"Content-Type", glb}, {"Cache-Control", "no-cache"}}},
      {"HEAD has every header, no body", "HEAD", {}, 200, "", {{"Content-Length", "10"}, {"Content-Type", glb}}},
      {"If-Modified-Since equal", "GET", {{"If-Modified-Since", lastModified}}, 304, "", {{"Last-Modified", lastModified}, {"Cache-Control", "no-cache"}, {"Content-Type", std::nullopt}, {"Content-Length", std::nullopt}}},
      {"If-Modified-Since RFC 850", "GET", {{"If-Modified-Since", rfc850}}, 304, "", {}},
      {"If-Modified-Since asctime", "HEAD", {{"If-Modified-Since", asctime}}, 304, "", {}},
      {"If-Modified-Since earlier", "GET", {{"If-Modified-Since", earlier}}, 200, digits, {}},
      {"If-Modified-Since unparsable", "GET", {{"If-Modified-Since", "yesterday"}}, 200, digits, {}},
      {"If-Modified-Since on POST", "POST", {{"If-Modified-Since", lastModified}}, 200, digits, {}},
      {"If-None-Match tag hides the date", "GET", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", lastModified}}, 200, digits, {}},
      {"If-None-Match star", "GET", {{"If-None-Match", "*"}}, 304, "", {{"Content-Type", std::nullopt}}},
      {"If-None-Match star after tags", "HEAD", {{"If-None-Match", "\"a\", W/\"b\" ,*"}}, 304, "", {}},
      {"If-None-Match star after junk", "GET", {{"If-None-Match", "abc, *"}}, 200, digits, {}},
      {"If-None-Match star on POST", "POST", {{"If-None-Match", "*"}}, 412, "", {{"Cache-Control", "no-cache"}}},
      {"If-Match star", "GET", {{"If-Match", "*"}}, 200, digits, {}},
      {"If-Match tag", "GET", {{"If-Match", "\"x\""}}, 412, "", {}},
      {"If-Match star after tag", "PUT", {{"If-Match", "\"x\", *"}}, 200, digits, {}},
      {"If-Match malformed", "GET", {{"If-Match", "x, *"}}, 412, "", {}},
      {"If-Unmodified-Since earlier", "GET", {{"If-Unmodified-Since", earlier}}, 412, "", {}},
      {"If-Unmodified-Since equal", "GET", {{"If-Unmodified-Since", lastModified}}, 200, digits, {}},
      {"If-Unmodified-Since unparsable", "GET", {{"If-Unmodified-Since", "soon"}}, 200, digits, {}},
      {"If-Match decides before If-Unmodified-Since", "GET", {{"If-Match", "*"}, {"If-Unmodified-Since", earlier}}, 200, digits, {}},
      {"one byte", "GET", {{"Range", "bytes=0-0"}}, 206, "0", {{"Content-Range", "bytes 0-0/10"}, {"Content-Length", "1"}, {"Content-Type", glb}}},
      {"suffix", "GET", {{"Range", "bytes=-5"}}, 206, "56789", {{"Content-Range", "bytes 5-9/10"}}},
      {"open end", "GET", {{"Range", "bytes=5-"}}, 206, "56789", {{"Content-Range", "bytes 5-9/10"}}},
      {"clamped end", "GET", {{"Range", "bytes=3-100"}}, 206, "3456789", {{"Content-Range", "bytes 3-9/10"}}},
      {"HEAD range", "HEAD", {{"Range", "bytes=3-4"}}, 206, "", {{"Content-Length", "2"}}},
      {"piece beyond the end dropped", "GET", {{"Range", "bytes=20-30, 2-3"}}, 206, "23", {}},
      {"sum over the size ignored", "GET", {{"Range", "bytes=0-,0-"}}, 200, digits, {{"Content-Range", std::nullopt}}},
      {"no overlap", "GET", {{"Range", "bytes=100-"}}, 416, "invalid range: failed to overlap\n", {{"Content-Range", "bytes */10"}, {"Content-Type", "text/plain; charset=utf-8"}, {"Last-Modified", std::nullopt}, {"Cache-Control", std::nullopt}, {"Access-Control-Allow-Origin", "*"}}},
      {"no overlap on empty content", "GET", {{"Range", "bytes=100-"}}, 200, "", {{"Content-Length", "0"}}, ""},
      {"wrong unit", "GET", {{"Range", "items=0-5"}}, 416, "invalid range\n", {{"Last-Modified", std::nullopt}}},
      {"not numbers", "GET", {{"Range", "bytes=a-b"}}, 416, "invalid range\n", {}},
      {"last before first", "GET", {{"Range", "bytes=5-3"}}, 416, "invalid range\n", {}},
      {"If-Range tag vetoes", "GET", {{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}}, 200, digits, {}},
      {"If-Range same date", "GET", {{"Range", "bytes=0-0"}, {"If-Range", lastModified}}, 206, "0", {}},
      {"If-Range other date", "GET", {{"Range", "bytes=0-0"}, {"If-Range", earlier}}, 200, digits, {}},
      {"If-Range ignored on POST", "POST", {{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}}, 206, "0", {}},
      {"epoch: no Last-Modified, no date conditions", "GET", {{"If-Modified-Since", lastModified}, {"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200, digits, {{"Last-Modified", std::nullopt}}, digits, Time{}},
      {"epoch: If-Range date vetoes", "GET", {{"Range", "bytes=0-0"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200, digits, {}, digits, Time{}},
      // With an entity tag: the tag validates, dates do not.
      {"tagged GET", "GET", {}, 200, digits, {{"ETag", tag}, {"Last-Modified", lastModified}}, digits, modified, tag},
      {"If-None-Match the tag", "GET", {{"If-None-Match", tag}}, 304, "", {{"ETag", tag}, {"Cache-Control", "no-cache"}, {"Content-Type", std::nullopt}}, digits, modified, tag},
      {"If-None-Match weak form, in a list", "HEAD", {{"If-None-Match", "\"old\", W/" + tag}}, 304, "", {}, digits, modified, tag},
      {"If-None-Match the tag on POST", "POST", {{"If-None-Match", tag}}, 412, "", {}, digits, modified, tag},
      {"If-None-Match another tag, date satisfied", "GET", {{"If-None-Match", "\"b1-p0\""}, {"If-Modified-Since", lastModified}}, 200, digits, {}, digits, modified, tag},
      {"If-Modified-Since alone does not validate a tagged reply", "GET", {{"If-Modified-Since", lastModified}}, 200, digits, {{"ETag", tag}}, digits, modified, tag},
      {"If-Match the tag", "PUT", {{"If-Match", "\"x\", " + tag}}, 200, digits, {}, digits, modified, tag},
      {"If-Match weak form fails", "GET", {{"If-Match", "W/" + tag}}, 412, "", {{"ETag", tag}}, digits, modified, tag},
      {"If-Match tag after junk fails", "GET", {{"If-Match", "x, " + tag}}, 412, "", {}, digits, modified, tag},
      {"If-Range the tag", "GET", {{"Range", "bytes=0-0"}, {"If-Range", tag}}, 206, "0", {}, digits, modified, tag},
      {"If-Range weak form vetoes", "GET", {{"Range", "bytes=0-0"}, {"If-Range", "W/" + tag}}, 200, digits, {}, digits, modified, tag},
      {"If-Range date vetoes on a tagged reply", "GET", {{"Range", "bytes=0-0"}, {"If-Range", lastModified}}, 200, digits, {}, digits, modified, tag},
      {"error reply drops the tag", "GET", {{"Range", "bytes=100-"}}, 416, "invalid range: failed to overlap\n", {{"ETag", std::nullopt}}, digits, modified, tag},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reply is told when the request is a HEAD; those rows expect an empty body while
    // Content-Length still gives the size a GET would have.
    FakeReply w(c.method == "HEAD");
    StringSource src(c.content);
    run(w, c.method, c.request, src, c.modTime, "model.glb", c.etag);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body, c.body);
    // Only the headers a row lists are compared; one that is sent but not listed does not fail the
    // row.
    for (const auto& [name, value] : c.headers) {
      if (value)
        EXPECT_EQ(w.sent().get(name), *value) << name;
      else
        EXPECT_FALSE(w.sent().has(name)) << name;
    }
  }
}

// The order of choice is a type already set on the reply, then the extension, then the first bytes
// of the content. "APP.JS" must get whatever type ".js" has, so the extension's case does not
// matter. The content of "blob" is built with an explicit length because it starts with a zero
// byte.
TEST_F(ContentDeliveryTest, TypeComesFromReplyExtensionOrSniffing) {
  struct {
    std::string name, preset, content, type;
  } cases[] = {
      {"font.woff2", "", "wOF2....", "font/woff2"},
      {"APP.JS", "", "x", typeByExtension(".js")},
      {"model.glb", "application/x-custom", "glTF", "application/x-custom"},
      {"LICENSE", "", " \n<!doctype html><p>hi", "text/html; charset=utf-8"},
      {"blob", "", std::string("\x00\x01\x02", 3), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReply w;
    // An empty preset means none: setting an empty Content-Type would not be the same as leaving
    // it out.
    if (!c.preset.empty()) w.header().set("Content-Type", c.preset);
    StringSource src(c.content);
    run(w, "GET", {}, src, modified, c.name);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.sent().get("Content-Type"), c.type);
    EXPECT_EQ(w.body, c.content) << "source must be rewound after sniffing";
  }
}

// "LICENSE" has no extension, so it fails at the rewind after sniffing. "model.glb" gets its type
// from its name and reaches sizing, where a limit of 0 stops the first seek and a limit of 1 stops
// the second.
TEST_F(ContentDeliveryTest, UnseekableSourceIsServerError) {
  // Sniffing needs one rewind, sizing two seeks: fail each step in turn.
  struct {
    const char* name;
    int seekLimit;
  } cases[] = {{"LICENSE", 0}, {"model.glb", 0}, {"model.glb", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(c.seekLimit));
    FakeReply w;
    StringSource src(digits, c.seekLimit);
    run(w, "GET", {}, src, modified, c.name);
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body, "seeker can't seek\n");
    // run set Cache-Control before the failure was known; left in place, it would go out with the
    // error.
    EXPECT_FALSE(w.sent().has("Cache-Control"));
    EXPECT_FALSE(w.sent().has("Last-Modified"));
  }
}

// Offsets 1000 to 1099 are both included, which makes 100 bytes. The source's count shows that the
// rest of the 1 MiB was never read, neither for sniffing nor to reach the start of the range.
TEST_F(ContentDeliveryTest, RangeReadsOnlyItsBytes) {
  std::string big(1 << 20, 'x');
  FakeReply w;
  StringSource src(big);
  run(w, "GET", {{"Range", "bytes=1000-1099"}}, src, modified);
  EXPECT_EQ(w.status(), 206);
  EXPECT_EQ(w.body.size(), 100u);
  EXPECT_EQ(src.bytesRead, 100);
}

// A source that exposes its bytes in memory is not read at all: the range goes out in a single
// write straight from the buffer, and the read count stays at 0.
TEST_F(ContentDeliveryTest, BufferedSourceIsWrittenFromItsBuffer) {
  FakeReply w;
  BufferSource src(digits);
  run(w, "GET", {{"Range", "bytes=2-5"}}, src, modified);
  EXPECT_EQ(w.body, "2345");
  EXPECT_EQ(w.writes, 1);
  EXPECT_EQ(src.bytesRead, 0);
}

// The expected multipart body for `parts` of the digits, built independently of the code.
std::string multipartBody(const std::string& boundary, const std::vector<std::pair<int, int>>& parts) {
  std::string body;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto [first, last] = parts[i];
    // The first delimiter opens the body without a line break before it; each later one starts
    // with the break that ends the part above.
    body += (i ? "\r\n--" : "--") + boundary + "\r\n";
    body += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/10\r\n";
    body += "Content-Type: model/gltf-binary\r\n\r\n";
    // Both ends are included, hence the + 1: the part {2, 3} takes two bytes, "23".
    body += digits.substr(first, last - first + 1);
  }
  return body + "\r\n--" + boundary + "--\r\n";
}

// Runs each set of ranges against three kinds of source, which must all give the same body: one
// that seeks, one that exposes its buffer, and one that should only be read forward. Here {7, 9}
// before {0, 1} would need a step back.
TEST_F(ContentDeliveryTest, SeveralRangesMakeMultipartBody) {
  struct {
    std::string range;
    std::vector<std::pair<int, int>> parts;
  } cases[] = {
      {"bytes=0-0,2-3", {{0, 0}, {2, 3}}},
      {"bytes=7-,0-1", {{7, 9}, {0, 1}}},    // the order asked, not sorted
      {"bytes=0-2, 1-3", {{0, 2}, {1, 3}}},  // overlapping parts each sent in full
  };
  // The boundary changes with each reply, so the test takes it from the Content-Type and builds
  // the expected body around it.
  const std::regex typeForm("multipart/byteranges; boundary=([0-9a-f]{60})");
  enum Kind { plain, buffered, forwardOnly };
  for (Kind kind : {plain, buffered, forwardOnly}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.range + " kind " + std::to_string(kind));
      FakeReply w;
      // The sources are made anew for each case, so positions and counts start from zero; only the
      // one bound to src is read.
      BufferSource mem(digits);
      StringSource seekable(digits);
      ForwardOnlySource forward(digits);
      // The cast gives the conditional the common type ByteSource, so src refers to the chosen
      // object itself.
      ByteSource& src = kind == plain ? seekable : kind == buffered ? static_cast<ByteSource&>(mem) : forward;
      run(w, "GET", {{"Range", c.range}}, src, modified);
      // The other two kinds leave `forward` untouched, so this check only says something for
      // forwardOnly.
      EXPECT_EQ(forward.stepsBack, 0);  // gathered in one pass
      ASSERT_EQ(w.status(), 206);
      std::string type(w.sent().get("Content-Type"));
      std::smatch m;
      ASSERT_TRUE(std::regex_match(type, m, typeForm)) << type;
      EXPECT_EQ(w.body, multipartBody(m[1], c.parts));
      EXPECT_EQ(w.sent().get("Content-Length"), std::to_string(w.body.size()));
      // With several ranges each part carries its own Content-Range, so the reply's head has none.
      EXPECT_FALSE(w.sent().has("Content-Range"));
    }
  }
}

// A source read forward only never steps back: ranges that would make it are gathered in one pass
// up to the limit, and beyond it the whole content goes out instead.
TEST_F(ContentDeliveryTest, ForwardOnlySourceIsReadInOnePass) {
  // Three blocks of 1 MiB, one letter each: offset 5 is an "a" and offset 2 MiB is the first "c".
  const std::string content =
      std::string(1 << 20, 'a') + std::string(1 << 20, 'b') + std::string(1 << 20, 'c');
  const std::string mib = std::to_string(1 << 20), twoMib = std::to_string(2 << 20);
  std::string alternating = "bytes=";
  // Even turns ask for the byte at 2 MiB and odd turns for the byte at 5, so the ranges keep
  // jumping back. All 4,000 together ask for only 4,000 bytes, far less than the content, so the
  // rule on ranges that add up to more than the content does not apply.
  for (int i = 0; i < 4000; ++i) alternating += (i % 2 ? "5-5," : twoMib + "-" + twoMib + ",");
  // Drops the comma after the last range.
  alternating.pop_back();
  struct {
    std::string range;
    int status;
    // A lower bound only, because a multipart body also holds the delimiters and part heads.
    int64_t bodyAtLeast;  // bytes of content the reply carries at least
  } cases[] = {
      {alternating, 206, 4000},                               // 4,000 steps back, gathered
      {"bytes=" + twoMib + "-,0-" + mib, 200, 3 << 20},       // steps back for more than the limit
      {"bytes=0-" + mib + "," + twoMib + "-", 206, 2 << 20},  // forward only, streamed whatever its size
  };
  // The second and third cases ask for the same 2 MiB and one byte, which is less than the 3 MiB
  // of content, so their sum does not explain the difference. Only the order does: starting at 2
  // MiB and going back to 0 gives the whole content with 200, while the rising order gives 206.
  for (const auto& c : cases) {
    // The alternating header is tens of thousands of characters long; its start is enough to tell
    // the cases apart.
    SCOPED_TRACE(c.range.substr(0, 40));
    FakeReply w;
    ForwardOnlySource src(content);
    run(w, "GET", {{"Range", c.range}}, src, modified);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(src.stepsBack, 0);
    EXPECT_GE(static_cast<int64_t>(w.body.size()), c.bodyAtLeast);
    // The announced length must count delimiters and part heads too, and match what was written
    // whichever way the parts were gathered.
    EXPECT_EQ(w.sent().get("Content-Length"), std::to_string(w.body.size()));
    if (c.status == 200) {
      EXPECT_EQ(w.body, content);
    }
  }
  // The gathered parts carry the right bytes, in the order asked.
  FakeReply w;
  ForwardOnlySource src(content);
  run(w, "GET", {{"Range", "bytes=" + twoMib + "-" + twoMib + ",5-5," + twoMib + "-" + twoMib}}, src,
      modified);
  // Finds a part of exactly one byte: the blank line that ends its head, the byte, then the line
  // break and dashes of the next delimiter.
  const std::regex parts("\r\n\r\n(.)\r\n--");
  std::string bytes;
  for (auto it = std::sregex_iterator(w.body.begin(), w.body.end(), parts); it != std::sregex_iterator();
       ++it)
    bytes += (*it)[1];
  // The byte at 2 MiB, the one at 5, then 2 MiB again: repeated ranges are sent twice, not merged.
  EXPECT_EQ(bytes, "cac");
}

// The same two ranges are asked for three times. The two GETs must differ in Content-Type, since
// it holds the boundary. The HEAD has yet another boundary, but boundaries have a fixed length, so
// its Content-Length equals that of the GET. That length comes from the ranges and the size alone:
// no byte of the source is read, not even for sniffing, as the name gives the type.
TEST_F(ContentDeliveryTest, MultipartHeadAndFreshBoundary) {
  FakeReply get, again, head(true);
  StringSource a(digits), b(digits), c(digits);
  run(get, "GET", {{"Range", "bytes=0-0,2-3"}}, a, modified);
  run(again, "GET", {{"Range", "bytes=0-0,2-3"}}, b, modified);
  run(head, "HEAD", {{"Range", "bytes=0-0,2-3"}}, c, modified);
  EXPECT_NE(get.sent().get("Content-Type"), again.sent().get("Content-Type"));
  EXPECT_EQ(head.status(), 206);
  EXPECT_EQ(head.sent().get("Content-Length"), get.sent().get("Content-Length"));
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(c.bytesRead, 0);
}

TEST_F(ContentDeliveryTest, DeliveryErrorKeepsOtherHeaders) {
  FakeReply w;
  for (const char* h : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified", "Content-Range",
                        "Access-Control-Allow-Origin", "Content-Length"})
    w.header().set(h, "v");
  deliveryError(w, 404, "404 page not found");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  for (const char* h : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"})
    EXPECT_FALSE(w.sent().has(h)) << h;
  EXPECT_EQ(w.sent().get("Content-Range"), "v");
  EXPECT_EQ(w.sent().get("Access-Control-Allow-Origin"), "v");
  EXPECT_EQ(w.sent().get("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tavin
