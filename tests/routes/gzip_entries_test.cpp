// Deflated pack entries without inflating: a HEAD, a 304 or a 416 reads only the directory, a
// whole GET from a client that accepts gzip gets the entry's deflate bytes framed as gzip (decoded
// here with libdeflate's gzip decoder), and ranges or clients without gzip get the identity bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/state.h"
#include "delivery/gzip_member.h"
#include "fake_reply.h"
#include "files.h"
#include "pack/entry_sources.h"
#include "pack/pack.h"
#include "routes/app_routes.h"
#include "test_pack.h"

namespace tavin {
namespace {

// Text that deflates well but not to nothing: a few hundred KiB of numbered lines.
std::string lines(int n) {
  std::string s;
  for (int64_t i = 0; i < n; ++i) s += "line " + std::to_string(i * 7919 % 100003) + " of the app's script\n";
  return s;
}

std::string gunzip(const std::string& member, size_t size) {
  std::string out(size, '\0');
  size_t got = 0;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  const auto result = libdeflate_gzip_decompress(d, member.data(), member.size(), out.data(), size, &got);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(result, LIBDEFLATE_SUCCESS);
  out.resize(got);
  return out;
}

class GzipEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writePack(tmp_.path("app.pack"), {{"web/app.js", script_, true},
                                            {"web/broken.js", script_, true},
                                            {"web/logo.png", "PNG-ish bytes", false},
                                            {"content/big.txt", big_, true}});
    // The broken entry's deflate stream is damaged after its first bytes: only inflating notices.
    {
      PackError error;
      auto pack = OpenPack(tmp_.path("app.pack"), error);
      ASSERT_TRUE(pack);
      const auto deflated = pack->Deflated("web/broken.js");
      ASSERT_TRUE(deflated);
      ASSERT_GT(deflated->data.length, 200);
      const std::string junk(size_t(deflated->data.length - 64), '\xff');
      const int fd = ::open(tmp_.path("app.pack").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), deflated->data.offset + 32), ssize_t(junk.size()));
      ::close(fd);
    }
    PackError error;
    pack_ = OpenPack(tmp_.path("app.pack"), error);
    ASSERT_TRUE(pack_);
    appPack = pack_.get();
  }
  void TearDown() override { appPack = nullptr; }

  test::FakeReply get(const std::string& name, const char* method,
                      std::initializer_list<std::pair<const char*, std::string>> headers = {}) {
    http::Request r;
    r.method = method;
    for (const auto& [k, v] : headers) r.headers.add(k, v);
    test::FakeReply w(r.method == "HEAD");
    servePack(w, r, name, kNoCache, "b5-p");
    return w;
  }

  const std::string script_ = lines(4000);
  const std::string big_ = lines(300000);  // over 4 MiB: the streaming inflater's size
  test::TempDir tmp_{"gzip-entries"};
  std::unique_ptr<Pack> pack_;
};

TEST_F(GzipEntries, WholeGetWithGzipIsTheDeflateBytesFramed) {
  for (const char* name : {"web/app.js", "content/big.txt"}) {
    SCOPED_TRACE(name);
    const std::string& data = std::string(name) == "web/app.js" ? script_ : big_;
    const int64_t before = inflationsStarted();
    auto w = get(name, "GET", {{"Accept-Encoding", "gzip, deflate, br"}});
    EXPECT_EQ(inflationsStarted(), before);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.sent().get("Content-Encoding"), "gzip");
    EXPECT_EQ(w.sent().get("Vary"), "Accept-Encoding");
    EXPECT_EQ(w.sent().get("Content-Length"), std::to_string(w.body.size()));
    EXPECT_LT(w.body.size(), data.size() / 2);
    EXPECT_EQ(gunzip(w.body, data.size()), data);
    const std::string gzTag(w.sent().get("ETag"));
    EXPECT_TRUE(gzTag.ends_with("-gz\"")) << gzTag;

    // The identity reply varies too, under a tag of its own.
    auto plain = get(name, "GET");
    EXPECT_EQ(plain.status(), 200);
    EXPECT_EQ(plain.body, data);
    EXPECT_FALSE(plain.sent().has("Content-Encoding"));
    EXPECT_EQ(plain.sent().get("Vary"), "Accept-Encoding");
    EXPECT_NE(plain.sent().get("ETag"), gzTag);

    // Each tag validates its own representation only.
    auto notModified = get(name, "GET", {{"Accept-Encoding", "gzip"}, {"If-None-Match", gzTag}});
    EXPECT_EQ(notModified.status(), 304);
    EXPECT_FALSE(notModified.sent().has("Content-Encoding"));
    auto otherTag = get(name, "GET", {{"If-None-Match", gzTag}});
    EXPECT_EQ(otherTag.status(), 200);
    EXPECT_EQ(otherTag.body, data);
  }
}

TEST_F(GzipEntries, RangesAndClientsWithoutGzipGetTheIdentityBytes) {
  for (const char* refuse : {"gzip;q=0", "identity", "br, deflate", "*;q=0", "gzip;q=0.000, *"}) {
    SCOPED_TRACE(refuse);
    auto w = get("web/app.js", "GET", {{"Accept-Encoding", refuse}});
    EXPECT_EQ(w.status(), 200);
    EXPECT_FALSE(w.sent().has("Content-Encoding"));
    EXPECT_EQ(w.body, script_);
  }
  for (const char* accept : {"GZIP;q=0.5", "*", "x-gzip", "identity;q=1, gzip ; q=1.0"}) {
    SCOPED_TRACE(accept);
    EXPECT_EQ(get("web/app.js", "GET", {{"Accept-Encoding", accept}}).sent().get("Content-Encoding"), "gzip");
  }
  auto ranged = get("web/app.js", "GET", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=10-19"}});
  EXPECT_EQ(ranged.status(), 206);
  EXPECT_FALSE(ranged.sent().has("Content-Encoding"));
  EXPECT_EQ(ranged.body, script_.substr(10, 10));
  // A stored entry is untouched: no encoding, no Vary.
  auto stored = get("web/logo.png", "GET", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(stored.body, "PNG-ish bytes");
  EXPECT_FALSE(stored.sent().has("Content-Encoding"));
  EXPECT_FALSE(stored.sent().has("Vary"));
}

TEST_F(GzipEntries, HeadNotModifiedAndUnsatisfiableNeverInflate) {
  for (const char* name : {"web/broken.js", "web/app.js", "content/big.txt"}) {
    SCOPED_TRACE(name);
    const size_t size = std::string(name) == "content/big.txt" ? big_.size() : script_.size();
    const int64_t before = inflationsStarted();
    auto head = get(name, "HEAD");
    EXPECT_EQ(head.status(), 200);
    EXPECT_EQ(head.sent().get("Content-Length"), std::to_string(size));
    const std::string tag(head.sent().get("ETag"));
    EXPECT_EQ(get(name, "GET", {{"If-None-Match", tag}}).status(), 304);
    auto unsatisfiable = get(name, "GET", {{"Range", "bytes=" + std::to_string(size + 5) + "-"}});
    EXPECT_EQ(unsatisfiable.status(), 416);
    EXPECT_EQ(unsatisfiable.sent().get("Content-Range"), "bytes */" + std::to_string(size));
    auto gzHead = get(name, "HEAD", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(gzHead.status(), 200);
    EXPECT_EQ(gzHead.sent().get("Content-Encoding"), "gzip");
    EXPECT_EQ(inflationsStarted(), before);
  }
  // A GET of the identity bytes inflates, finds the damage, and answers as for a missing file.
  auto broken = get("web/broken.js", "GET");
  EXPECT_EQ(broken.status(), 404);
  EXPECT_FALSE(broken.sent().has("ETag"));
  EXPECT_FALSE(broken.sent().has("Vary"));
  EXPECT_EQ(broken.sent().get("Cache-Control"), "");
}

}  // namespace
}  // namespace tavin
