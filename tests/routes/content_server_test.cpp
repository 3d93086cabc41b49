/*
 * Exercises how content is found and served: which names a rooted folder accepts, whether a path
 * opens as a pack or a folder, how request paths are cleaned, and how the activity clock behaves.
 * The last part shares the global lastSeen, which is read and written here under activityMu. The
 * sign-of-life test holds that mutex on purpose while a real server answers other clients, so the
 * order of locking, sending and unlocking matters there.
 */
#include "routes/content_server.h"
#include "http/listen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "base/state.h"
#include "delivery/file_source.h"
#include "files.h"
#include "routes/app_routes.h"
#include "routes/status.h"
#include "test_pack.h"
#include "test_ports.h"
#include "wire.h"

namespace tavin {
namespace {

// Names are checked as they stand and never cleaned: "a/./b" is refused, not shortened to "a/b".
// Dots matter only when they make up a whole part, so "..a/b.." is valid.
TEST(RootedFolder, NameRules) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"a", true},
      {"a/b.png", true},
      {"sub/.hidden", true},
      {"a\\..\\b", true},  // a backslash is an ordinary character here
      {"..a/b..", true},
      {"\xC3\xA9t\xC3\xA9.txt", true},
      {"\xF0\x9F\x98\x80", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/../b", false},
      {"a/./b", false},
      {"a//b", false},
      {"/a", false},
      {"a/", false},
      {"/", false},
      {std::string("a\0b", 3), false},
      {"\xFF.txt", false},
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong "/"
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC3", false},              // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RootedFolder::validName(c.name), c.valid) << '"' << c.name << '"';
  }
}

TEST(RootedFolder, OpensRegularFilesBelowOnly) {
  test::TempDir tmp;
  test::writeFile(tmp.path("root/a/b.txt"), "inside");
  test::writeFile(tmp.path("secret.txt"), "outside");
  // A trailing slash on the root must make no difference.
  for (const std::string& root : {tmp.path("root"), tmp.path("root") + "/"}) {
    const RootedFolder folder(root);
    struct stat st {};
    const auto file = folder.open("a/b.txt", &st);
    ASSERT_TRUE(file) << root;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 6);
    char buf[16];
    EXPECT_EQ(file->read(buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "inside");
    EXPECT_FALSE(folder.open("a"));  // a directory
    EXPECT_FALSE(folder.open("../secret.txt"));
    EXPECT_FALSE(folder.open("a/../../secret.txt"));
    EXPECT_FALSE(folder.open("missing"));
  }
}

TEST(MacContent, PortAndSource) {
  // Zero selects the default, 100 above the desktop port. Other values pass through unchanged,
  // even -1, and it is listenLoopback that refuses a port outside the range.
  EXPECT_EQ(macContentPort(0), test::kDesktopPort + 100);
  EXPECT_EQ(macContentPort(5000), 5000);
  EXPECT_EQ(macContentPort(-1), -1);
  for (int64_t bad : {-1, 65536, 70000}) EXPECT_EQ(http::listenLoopback(bad), -1) << bad;

  test::TempDir tmp;
  test::writeFile(tmp.path("plain.txt"), "not a pack");
  // An existing file that is no pack is an error, whereas a path that does not exist is accepted
  // below as a folder.
  EXPECT_FALSE(openMacContent(tmp.path("plain.txt")));
  const auto missing = openMacContent(tmp.path("nowhere"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->pack);
  EXPECT_EQ(missing->folder.path(), tmp.path("nowhere"));
  test::writePack(tmp.path("c.pack"), {{"content/a.txt", "a"}});
  const auto packed = openMacContent(tmp.path("c.pack"));
  ASSERT_TRUE(packed);
  ASSERT_TRUE(packed->pack);
  EXPECT_TRUE(packed->pack->Has("content/a.txt"));
}

TEST(MacContent, IdleWaitEndsOnlyAfterTheLimit) {
  {
    std::lock_guard<std::mutex> lock(activityMu);
    // Thirteen hours of silence exceed the limit of twelve, so the wait below has nothing left to
    // wait for.
    lastSeen = Instant::now().minus(std::chrono::hours(13));
  }
  idleWait(std::chrono::milliseconds(1), std::chrono::hours(12));  // returns at the first check
  touch();
  {
    std::lock_guard<std::mutex> lock(activityMu);
    // Before touch() the difference was about thirteen hours, so a smaller one proves that the
    // clock was moved.
    EXPECT_LT(std::chrono::steady_clock::now() - lastSeen.mono, std::chrono::hours(12));
  }
}

// Unlike canonicalPath, this clean-up drops a trailing slash. The content name is taken after
// cleaning and loses the leading "/content/"; a path outside that folder, or "/content" itself, is
// returned whole.
TEST(RequestPath, Cleaning) {
  const struct {
    const char* path;
    const char* clean;
    const char* content;
  } cases[] = {
      {"/a//b/./c/../d/", "/a/b/d", "/a/b/d"},
      {"/../x", "/x", "/x"},
      {"/", "/", "/"},
      {"/content/", "/content", "/content"},
      {"/content/a/b.png", "/content/a/b.png", "a/b.png"},
      {"/content/../content/x", "/content/x", "x"},
      {"/content/../../etc/passwd", "/etc/passwd", "/etc/passwd"},
      {"/content//a", "/content/a", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanRequestPath(c.path), c.clean) << c.path;
    EXPECT_EQ(contentName(c.path), c.content) << c.path;
  }
}

TEST(SignOfLife, WaitsForAnUpdateRunOnAPoolThreadOnly) {
  wire::TestServer server([](http::Reply& w, http::Request& r) {
    if (r.path == "/__alive") return handleAlive(w, r);
    w.write("ok");
  });
  std::unique_lock run(activityMu);  // as an update run holds it
  const auto before = lastSeen.mono;
  wire::Client alive(server.port());
  // The reply is not read yet, because it cannot come while this thread holds the mutex.
  alive.send("GET /__alive HTTP/1.1\r\nHost: a\r\n\r\n");
  // The sign of life waits, but no loop does: other connections are answered meanwhile.
  for (int i = 0; i < 16; ++i) {
    wire::Client other(server.port());
    other.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(other.read().body, "ok");
  }
  // Safe to read directly, since the lock is still held here.
  EXPECT_EQ(lastSeen.mono, before);
  run.unlock();
  // Reading the reply first ensures that the handler has finished before the clock is compared.
  EXPECT_EQ(alive.read().status, 204);
  std::lock_guard lock(activityMu);
  EXPECT_GT(lastSeen.mono, before);
}

}  // namespace
}  // namespace tavin
