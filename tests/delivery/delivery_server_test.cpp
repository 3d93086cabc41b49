// Delivery through the real server: file bodies and stored-entry windows go out with sendfile
// from their descriptor and offset, and the bytes on the wire match the declared lengths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "delivery/content_delivery.h"
#include "delivery/file_delivery.h"
#include "delivery/media_types.h"
#include "fake_reply.h"
#include "files.h"
#include "wire.h"

namespace tavin {
namespace {

using namespace std::chrono_literals;

// A stored entry inside a larger file, as the pack presents one: a window at an offset, read
// with pread so the shared descriptor's position never moves.
class WindowSource : public ByteSource {
 public:
  // The descriptor is borrowed: nothing here closes it, so its opener must keep it open while the
  // source is in use.
  WindowSource(int fd, int64_t offset, int64_t length) : fd_(fd), offset_(offset), length_(length) {}
  int64_t read(char* buf, int64_t n) override {
    // The request is cut to what is left of the window, so a read can't run on into the bytes
    // behind the entry. After a seek past the end the remainder is negative and counts as end of
    // data.
    n = std::min(n, length_ - pos_);
    if (n <= 0) return 0;
    ssize_t got = ::pread(fd_, buf, static_cast<size_t>(n), offset_ + pos_);
    if (got > 0) pos_ += got;
    return got;
  }
  // Positions count from the start of the window, not of the file. A target before 0 is refused
  // and leaves pos_ as it was; one past the end is accepted, and the next read returns 0.
  int64_t seek(int64_t off, int whence) override {
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : length_;
    if (base + off < 0) return -1;
    return pos_ = base + off;
  }
  // Covers the whole entry whatever pos_ is, so a caller must add its own range start to the
  // offset.
  std::optional<FileWindow> window() const override { return FileWindow{fd_, offset_, length_}; }

 private:
  int fd_;
  int64_t offset_, length_, pos_ = 0;
};

// Each full run of 26 bytes holds every letter once, and the next run is shifted by one: byte 0 is
// 'a', byte 26 is 'b'. The text repeats only after 676 bytes, so a long body sent from a slightly
// wrong offset does not compare equal.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

class DeliveryServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerLauncherTypes();
    content = pattern(300000);
    filePath = dir.write("big.glb", content);
    // The entry lies 4096 bytes into the "archive", with other bytes on both sides.
    archivePath = dir.write("archive.bin", std::string(4096, 'P') + content + std::string(1000, 'Q'));
    archiveFd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(archiveFd, 0);
    // The path picks the source: a file on disk, a window in the archive or, for other paths, a
    // buffer in memory. The file route is handed filePath whatever was requested, so there the
    // request path matters only for the checks made on it.
    server = std::make_unique<wire::TestServer>([this](http::Reply& w, http::Request& r) {
      if (r.path.starts_with("/file/")) return serveFile(w, r, filePath);
      if (r.path == "/entry/big.glb") {
        WindowSource src(archiveFd, 4096, static_cast<int64_t>(content.size()));
        serveContent(w, r, "big.glb", std::chrono::system_clock::time_point(1700000000s), src);
        return;
      }
      test::BufferSource src(content);
      serveContent(w, r, "big.glb", {}, src);
    });
  }
  void TearDown() override {
    // The handler reads from archiveFd, so the server has to go before the descriptor is closed.
    server.reset();
    if (archiveFd >= 0) ::close(archiveFd);
  }

  // Each header line in extra must carry its own CRLF, since only the blank line is added here.
  // The reply to HEAD declares a length but has no body, so read is told which method was sent.
  wire::Response get(const std::string& path, const std::string& extra = "", bool head = false) {
    wire::Client c(server->port());
    c.send((head ? "HEAD " : "GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
    return c.read(head);
  }

  test::TempDir dir;
  std::string content, filePath, archivePath;
  int archiveFd = -1;
  std::unique_ptr<wire::TestServer> server;
};

TEST_F(DeliveryServerTest, WholeAndSingleRanges) {
  for (const char* path : {"/file/big.glb", "/entry/big.glb", "/mem/big.glb"}) {
    SCOPED_TRACE(path);
    auto whole = get(path);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.headers.get("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(whole.headers.get("Content-Type"), "model/gltf-binary");
    EXPECT_TRUE(whole.body == content) << "body differs";

    // Both ends are inclusive, so this asks for 123465 - 123456 + 1 = 10 bytes.
    auto part = get(path, "Range: bytes=123456-123465\r\n");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.headers.get("Content-Range"), "bytes 123456-123465/300000");
    EXPECT_EQ(part.body, content.substr(123456, 10));

    auto tail = get(path, "Range: bytes=-3\r\n");
    EXPECT_EQ(tail.body, content.substr(content.size() - 3));

    auto head = get(path, "", true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(content.size()));
  }
}

TEST_F(DeliveryServerTest, MultipartOnTheWire) {
  const std::regex typeForm("multipart/byteranges; boundary=([0-9a-f]{60})");
  for (const char* path : {"/file/big.glb", "/entry/big.glb", "/mem/big.glb"}) {
    SCOPED_TRACE(path);
    // The parts must come back in the order asked, not sorted by offset. The open range ends at
    // byte 299999, so the parts carry 5, 10 and 65536 bytes.
    auto r = get(path, "Range: bytes=0-4, 299990-, 100000-165535\r\n");
    ASSERT_EQ(r.status, 206);
    std::string type(r.headers.get("Content-Type"));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(type, m, typeForm)) << type;
    std::string b = m[1];
    // The CRLF before a boundary belongs to the delimiter, not to the part before it, so the first
    // part has none.
    auto part = [&](int64_t first, int64_t last, bool firstPart) {
      return std::string(firstPart ? "" : "\r\n") + "--" + b + "\r\nContent-Range: bytes " +
             std::to_string(first) + "-" + std::to_string(last) +
             "/300000\r\nContent-Type: model/gltf-binary\r\n\r\n" + content.substr(first, last - first + 1);
    };
    std::string expected = part(0, 4, true) + part(299990, 299999, false) + part(100000, 165535, false) +
                           "\r\n--" + b + "--\r\n";
    EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(expected.size()));
    EXPECT_TRUE(r.body == expected) << "multipart body differs";
  }
}

TEST_F(DeliveryServerTest, ErrorsAndConditionsOnTheWire) {
  // The last byte is 299999, so a range from 300000 covers nothing. The refusal names the full
  // size and drops Last-Modified, although the entry has a time.
  auto overlap = get("/entry/big.glb", "Range: bytes=300000-\r\n");
  EXPECT_EQ(overlap.status, 416);
  EXPECT_EQ(overlap.headers.get("Content-Range"), "bytes */300000");
  EXPECT_FALSE(overlap.headers.has("Last-Modified"));
  EXPECT_EQ(overlap.body, "invalid range: failed to overlap\n");

  auto first = get("/entry/big.glb");
  std::string lm(first.headers.get("Last-Modified"));
  EXPECT_EQ(lm, "Tue, 14 Nov 2023 22:13:20 GMT");
  // The entry is no newer than the time sent back, so the reply is 304 without body or type.
  auto again = get("/entry/big.glb", "If-Modified-Since: " + lm + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_FALSE(again.headers.has("Content-Type"));
  EXPECT_EQ(again.headers.get("Last-Modified"), lm);

  auto escaped = get("/file/%2e%2e/big.glb");  // escaped dots decode to a ".." element
  EXPECT_EQ(escaped.status, 400);
  EXPECT_EQ(escaped.body, "invalid URL path\n");
}

TEST_F(DeliveryServerTest, StoredEntryNeverPassesThroughUserSpace) {
  test::FakeReply w;
  http::Request r;
  r.method = "GET";
  r.headers.set("Range", "bytes=0-4,299990-");
  WindowSource src(archiveFd, 4096, static_cast<int64_t>(content.size()));
  serveContent(w, r, "big.glb", {}, src);
  EXPECT_EQ(w.status(), 206);
  // Offsets count within the archive: the second range starts at 4096 + 299990 = 304086.
  EXPECT_EQ(w.sendFiles, (std::vector<std::pair<int64_t, int64_t>>{{4096, 5}, {4096 + 299990, 10}}));
  EXPECT_EQ(w.writes, 3);  // two part heads and the closing line
}

}  // namespace
}  // namespace tavin
