/*
 * Checks serveFile against real files in a temporary directory, through a recording reply that
 * keeps the status, the headers as sent, the body and the sendfile calls. The get helper builds
 * the request and puts a Cache-Control header on the reply before serving, which lets the error
 * cases see that it was removed. The file's path is passed separately from the request path, so
 * the rules for either can be tried alone. The last test reads through FileSource directly,
 * without a reply.
 */
#include "delivery/file_delivery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "delivery/file_source.h"
#include "delivery/media_types.h"
#include "fake_reply.h"
#include "files.h"
#include "http/http_date.h"

namespace tavin {
namespace {

using test::FakeReply;
using test::TempDir;

void get(FakeReply& w, const std::string& path, const std::string& requestPath, const std::string& query = "",
         const std::string& range = "") {
  http::Request r;
  r.method = "GET";
  r.path = requestPath;
  r.rawQuery = query;
  r.hasQuery = !query.empty();
  if (!range.empty()) r.headers.set("Range", range);
  w.header().set("Cache-Control", "no-cache");
  serveFile(w, r, path);
}

class FileDeliveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerLauncherTypes(); }
  TempDir dir;
};

TEST_F(FileDeliveryTest, SendsFileWithSendfile) {
  std::string path = dir.write("lut.cube", "TITLE x\n0 0 0\n");
  // The quarter second is lost in Last-Modified, which holds whole seconds only.
  struct timespec times[2] = {{784111777, 250000000}, {784111777, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  FakeReply whole, part;
  get(whole, path, "/lut.cube");
  EXPECT_EQ(whole.status(), 200);
  EXPECT_EQ(whole.body, "TITLE x\n0 0 0\n");
  EXPECT_EQ(whole.sent().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(whole.sent().get("Content-Length"), "14");
  EXPECT_EQ(whole.sent().get("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The extension gives the type, so nothing is sniffed and the whole body goes out in one
  // sendfile call.
  EXPECT_EQ(whole.writes, 0);
  EXPECT_EQ(whole.sendFiles, (std::vector<std::pair<int64_t, int64_t>>{{0, 14}}));

  get(part, path, "/lut.cube", "", "bytes=6-8");
  EXPECT_EQ(part.status(), 206);
  EXPECT_EQ(part.body, "x\n0");
  EXPECT_EQ(part.sendFiles, (std::vector<std::pair<int64_t, int64_t>>{{6, 3}}));
}

TEST_F(FileDeliveryTest, SniffedSmallFileIsReadOnce) {
  // A file without a known extension is sniffed; when it is small its one read is also the body.
  struct {
    size_t size;
    // True when the body comes from the sniffing read, with no sendfile call; the limit lies at
    // 16384 bytes.
    bool wholeRead;
  } cases[] = {{1, true},    {511, true},   {512, true},    {513, true},
               {1024, true}, {16384, true}, {16385, false}, {100000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string content(c.size, '\0');
    // Byte 0 is zero for every size, so even the 1-byte file is taken as binary, not text.
    for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 7 + i / 251);
    std::string path = dir.write("blob" + std::to_string(c.size), content);
    FakeReply w, range;
    get(w, path, "/blob");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.sent().get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(w.sent().get("Content-Length"), std::to_string(c.size));
    EXPECT_TRUE(w.body == content) << "body differs";
    EXPECT_EQ(w.sendFiles.empty(), c.wholeRead);
    // A range still reads only its bytes, whatever the size.
    get(range, path, "/blob", "", "bytes=1-");
    // In the 1-byte file offset 1 is already past the end, so the same range fails with 416.
    EXPECT_EQ(range.status(), c.size > 1 ? 206 : 416);
    if (c.size > 1) {
      EXPECT_TRUE(range.body == content.substr(1));
      EXPECT_EQ(range.sendFiles, (std::vector<std::pair<int64_t, int64_t>>{{1, int64_t(c.size) - 1}}));
    }
  }
}

TEST_F(FileDeliveryTest, TagComesFromTheOpenedFile) {
  const std::string path = dir.write("index.html", "<p>one</p>");
  auto tagAt = [&](long nanos) {
    struct timespec times[2] = {{784111777, nanos}, {784111777, nanos}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    http::Request r;
    r.method = "GET";
    // A request for /index.html would be answered with a redirect, so the file is asked for as /.
    r.path = "/";
    FakeReply w;
    // The last argument opens the tag, followed by the time in hex nanoseconds, a dash and the
    // size in hex: b7-f, ae1b981cb2fbc80, -a.
    serveFile(w, r, path, "b7-f");
    EXPECT_EQ(w.status(), 200);
    return std::string(w.sent().get("ETag"));
  };
  // 784111777.25 s is 0xae1b981cb2fbc80 ns; the size is 10 bytes.
  EXPECT_EQ(tagAt(250000000), "\"b7-fae1b981cb2fbc80-a\"");
  // Each call sets the file time before it asks, so the order in which the two arguments run does
  // not matter.
  EXPECT_NE(tagAt(250000001), tagAt(250000000)) << "a rewrite within the same second must change the tag";

  FakeReply untagged;
  get(untagged, path, "/");
  EXPECT_FALSE(untagged.sent().has("ETag"));
}

TEST_F(FileDeliveryTest, RequestPathRules) {
  std::string file = dir.write("index.html", "<p>home</p>");
  // The dot check comes before the redirect: /../index.html ends in index.html but gets 400. A ..
  // element counts between slashes or backslashes, while ..b is an ordinary name.
  struct {
    const char* requestPath;
    const char* query;
    int status;
    const char* body;
    const char* location;
  } cases[] = {
      {"/index.html", "", 301, "", "./"},
      {"/sub/index.html", "x=1&y", 301, "", "./?x=1&y"},
      {"/../index.html", "", 400, "invalid URL path\n", nullptr},
      {"/a/..\\b", "", 400, "invalid URL path\n", nullptr},
      {"/a\\..\\index.htm", "", 400, "invalid URL path\n", nullptr},
      {"/a/..b/c", "", 200, "<p>home</p>", nullptr},
      {"/", "", 200, "<p>home</p>", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requestPath);
    FakeReply w;
    get(w, file, c.requestPath, c.query);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body, c.body);
    if (c.location) {
      EXPECT_EQ(w.sent().get("Location"), c.location);
      EXPECT_FALSE(w.sent().has("Content-Type"));
    }
    if (c.status == 400) {
      EXPECT_FALSE(w.sent().has("Cache-Control"));
    }
  }
}

TEST_F(FileDeliveryTest, OpenFailures) {
  dir.write("plain", "x");
  ASSERT_EQ(::mkdir(dir.path("sub").c_str(), 0755), 0);
  // A link to itself can't be resolved, and that failure gives 500, not 404.
  ASSERT_EQ(::symlink("loop", dir.path("loop").c_str()), 0);
  struct {
    std::string path;
    int status;
    const char* body;
  } cases[] = {
      {dir.path("missing.js"), 404, "404 page not found\n"},
      {dir.path("plain/inner.js"), 404, "404 page not found\n"},  // a file where a directory should be
      {dir.path("sub"), 404, "404 page not found\n"},
      {dir.path("loop"), 500, "500 Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FakeReply w;
    get(w, c.path, "/x.js");
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_FALSE(w.sent().has("Cache-Control"));
  }
}

// Permission checks do not apply to root, so the request runs in a child without privileges.
TEST_F(FileDeliveryTest, PermissionDeniedIs403) {
  std::string path = dir.write("secret.js", "x");
  // The child must be able to enter the directory, so that the refusal comes from the file's own
  // mode.
  ASSERT_EQ(::chmod(dir.root().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because a process that has given up root can no longer change it. Exit
    // code 99 tells a failed switch from a wrong reply, which gives 1.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
    FakeReply w;
    get(w, path, "/secret.js");
    // A failed expectation in the child would not reach the parent's results, so the outcome
    // travels as the exit code.
    bool ok = w.status() == 403 && w.body == "403 Forbidden\n";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileDeliveryTest, FileSourceReadsAndSeeks) {
  std::string path = dir.write("data.bin", "abcdefgh");
  auto src = FileSource::open(path);
  ASSERT_TRUE(src);
  char buf[16];
  EXPECT_EQ(src->seek(0, SEEK_END), 8);
  // 8 - 3 = 5 leaves three bytes, so the read into a 16-byte buffer comes back short and the next
  // one returns 0.
  EXPECT_EQ(src->seek(-3, SEEK_CUR), 5);
  EXPECT_EQ(src->read(buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "fgh");
  EXPECT_EQ(src->read(buf, sizeof buf), 0);
  EXPECT_EQ(src->seek(-1, SEEK_SET), -1);
  // The window spans the whole file, although the source has been read to its end.
  auto win = src->window();
  ASSERT_TRUE(win);
  EXPECT_EQ(win->offset, 0);
  EXPECT_EQ(win->length, 8);
  // A failed open gives an empty result and leaves the cause in errno.
  EXPECT_FALSE(FileSource::open(dir.path("nope")));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace tavin
