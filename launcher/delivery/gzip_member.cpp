/*
 * Presents raw deflate bytes from a file as one complete gzip stream, and decides from a request
 * whether its client takes one. The stream is three stretches laid end to end: a fixed header, the
 * deflate bytes at their place in the file, and a trailer built at construction. read and seek
 * share one position across all three, while memory assembles a separate copy and leaves that
 * position alone. Nothing is inflated here, so the checksum and size passed in must be those of
 * the inflated content.
 */
#include "delivery/gzip_member.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/fd_io.h"
#include "base/text.h"

namespace tavin {
namespace {

constexpr int64_t kHeadSize = 10;
constexpr int64_t kTailSize = 8;
constexpr int64_t kMemoryLimit = int64_t{256} * 1024;

// A q-value's weight is zero when it is "0", "0." or "0." followed by zeros only.
bool zeroWeight(std::string_view q) {
  if (q.empty() || q.front() != '0') return false;
  q.remove_prefix(1);
  if (q.empty()) return true;
  if (q.front() != '.') return false;
  q.remove_prefix(1);
  return q.find_first_not_of('0') == std::string_view::npos;
}

// One element of Accept-Encoding: its coding (lower case) and whether its weight is above zero.
void parseCoding(std::string_view item, std::string& coding, bool& accepted) {
  // Without a ";" semi is npos and substr takes the whole item. "GZip; Q=0.5" gives the coding
  // "gzip" with accepted left true; "gzip;q=0.000" clears it.
  const size_t semi = item.find(';');
  coding = std::string(trimSpace(item.substr(0, semi)));
  for (char& c : coding) c = lowerASCII(c);
  accepted = true;
  for (std::string_view params = semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1);
       !params.empty();) {
    const size_t next = params.find(';');
    const std::string_view param = trimSpace(params.substr(0, next));
    params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
    const size_t eq = param.find('=');
    // A parameter without "=" is passed over and cannot change the weight.
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trimSpace(param.substr(0, eq));
    if (key.size() == 1 && lowerASCII(key.front()) == 'q')
      accepted = !zeroWeight(trimSpace(param.substr(eq + 1)));
  }
}

// The gzip trailer stores its numbers least significant byte first, whatever the machine's own
// order: 0x01020304 becomes 04 03 02 01.
void putLE32(char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

class GzipMember final : public ByteSource {
 public:
  GzipMember(const FileWindow& deflate, uint32_t crc32, uint64_t size)
      : deflate_(deflate), length_(kHeadSize + deflate.length + kTailSize) {
    const char head[kHeadSize] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};  // deflate, no flags, Unix
    std::copy(head, head + kHeadSize, head_);
    putLE32(tail_, crc32);
    putLE32(tail_ + 4, static_cast<uint32_t>(size & 0xffffffffu));
  }

  // One call may cross stretches: with 100 deflate bytes, a read of 20 at position 105 copies the
  // last 5 deflate bytes and the 8 trailer bytes, and returns 13. At the end it returns 0.
  int64_t read(char* buf, int64_t n) override {
    int64_t done = 0;
    while (done < n && pos_ < length_) {
      const int64_t want = n - done;
      int64_t got = 0;
      if (pos_ < kHeadSize) {
        got = std::min(want, kHeadSize - pos_);
        std::copy_n(head_ + pos_, got, buf + done);
      } else if (pos_ < kHeadSize + deflate_.length) {
        const int64_t at = pos_ - kHeadSize;
        got = std::min(want, deflate_.length - at);
        if (!readFullAt(deflate_.fd, buf + done, got, deflate_.offset + at)) return -1;
      } else {
        const int64_t at = pos_ - kHeadSize - deflate_.length;
        got = std::min(want, kTailSize - at);
        std::copy_n(tail_ + at, got, buf + done);
      }
      pos_ += got;
      done += got;
    }
    return done;
  }

  int64_t seek(int64_t offset, int whence) override {
    const int64_t from = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? pos_
                         : whence == SEEK_END ? length_
                                              : -1;
    // The sum is formed only once it is known to fit in int64_t. A position beyond length_ is
    // accepted and makes read return 0.
    if (from < 0 || (offset > 0 && from > INT64_MAX - offset) || from + offset < 0) return -1;
    return pos_ = from + offset;
  }

  std::optional<std::string_view> memory() const override {
    if (length_ > kMemoryLimit) return std::nullopt;
    if (!loaded_) {
      whole_.resize(static_cast<size_t>(length_));
      std::copy_n(head_, kHeadSize, whole_.data());
      if (!readFullAt(deflate_.fd, whole_.data() + kHeadSize, deflate_.length, deflate_.offset)) {
        // loaded_ stays false here, so the next call tries the file again instead of handing out a
        // partly filled buffer.
        whole_.clear();
        return std::nullopt;
      }
      std::copy_n(tail_, kTailSize, whole_.data() + kHeadSize + deflate_.length);
      loaded_ = true;
    }
    return std::string_view(whole_);
  }

 private:
  FileWindow deflate_;
  int64_t length_;
  int64_t pos_ = 0;
  char head_[kHeadSize];
  char tail_[kTailSize];
  mutable std::string whole_;
  mutable bool loaded_ = false;
};

}  // namespace

bool acceptsGzip(const http::Request& r) {
  int gzip = -1, any = -1;  // -1 not named, 0 refused, 1 accepted
  std::string coding;
  for (std::string_view field : r.headers.values("Accept-Encoding")) {
    while (!field.empty()) {
      const size_t comma = field.find(',');
      const std::string_view item = field.substr(0, comma);
      field = comma == std::string_view::npos ? std::string_view{} : field.substr(comma + 1);
      bool accepted = false;
      parseCoding(item, coding, accepted);
      if (coding == "gzip" || coding == "x-gzip") {
        // When a coding is listed more than once, one accepting mention is enough.
        gzip = std::max(gzip, accepted ? 1 : 0);
      } else if (coding == "*") {
        any = std::max(any, accepted ? 1 : 0);
      }
    }
  }
  // An explicit gzip entry outranks the wildcard: "gzip;q=0, *" leaves gzip at 0 and any at 1, so
  // the answer is false.
  return gzip >= 0 ? gzip == 1 : any == 1;
}

std::unique_ptr<ByteSource> gzipMember(const FileWindow& deflate, uint32_t crc32, uint64_t size) {
  return std::make_unique<GzipMember>(deflate, crc32, size);
}

}  // namespace tavin
