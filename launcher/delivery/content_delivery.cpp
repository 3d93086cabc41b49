#include "delivery/content_delivery.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
#include "delivery/byte_ranges.h"
#include "delivery/forward_ranges.h"
#include "delivery/media_types.h"
#include "http/http_date.h"
#include "http/reply_forms.h"

namespace tavin {
namespace {

using Clock = std::chrono::system_clock;

constexpr size_t sniffLength = 512;
constexpr int64_t chunkSize = int64_t{64} * 1024;
// A file body up to this size is read whole when its type has to be sniffed anyway: the one read
// serves the sniffing and the body, which then goes out with the head in one write instead of a
// second system call for sendfile.
constexpr int64_t wholeReadLimit = int64_t{16} * 1024;
// An inflated entry up to this size is written from an event loop (a slow client's share of it
// waits in the connection's queue); a larger one is written by a pool thread.
constexpr size_t kLoopMemoryLimit = size_t{256} * 1024;

// Whole seconds since the epoch, rounded down (also before 1970).
int64_t unixSeconds(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The zero time and the epoch are one value here: a source without a time.
bool isTimeSet(Clock::time_point t) {
  return t != Clock::time_point{};
}

bool isGetOrHead(const http::Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

// An entity tag at the start of s ("x" or W/"x"); returns its length, or 0 when there is none.
size_t entityTagLength(std::string_view s) {
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() < start + 2 || s[start] != '"') return 0;
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return 0;
  }
  return 0;
}

// Whether a comma-separated list of entity tags matches the reply's tag: it reaches "*" or a tag
// equal to `etag` before anything that is not an entity tag. The strong comparison (If-Match,
// If-Range) never matches a weak tag; the weak one (If-None-Match) ignores "W/". An empty `etag`
// (a reply without a tag) matches only "*".
bool listMatches(std::string_view v, std::string_view etag, bool strong) {
  for (;;) {
    v = trimSpace(v);
    if (v.empty()) return false;
    if (v.front() == ',') {
      v.remove_prefix(1);
      continue;
    }
    if (v.front() == '*') return true;
    size_t n = entityTagLength(v);
    if (n == 0) return false;
    std::string_view tag = v.substr(0, n);
    const bool weak = tag.starts_with("W/");
    if (weak) tag.remove_prefix(2);
    if (!etag.empty() && tag == etag && !(strong && weak)) return true;
    v.remove_prefix(n);
  }
}

enum class Precondition { proceed, failed, notModified };

// With an entity tag the dates only inform: a file time does not tell builds apart (a pack
// carries its executable's time, an older executable may carry a newer time), so a request that
// validates by date alone gets the whole content and a range is only honoured on a matching tag.
Precondition checkConditions(const http::Request& r, Clock::time_point modTime, std::string_view etag) {
  const http::Headers& h = r.headers;
  const bool timeSet = isTimeSet(modTime);
  const int64_t time = unixSeconds(modTime);
  if (std::string_view im = h.get("If-Match"); !im.empty()) {
    if (!listMatches(im, etag, true)) return Precondition::failed;
  } else if (std::string_view ius = h.get("If-Unmodified-Since"); !ius.empty() && timeSet) {
    if (auto date = parseHTTPDate(ius); date && time > *date) return Precondition::failed;
  }
  if (std::string_view inm = h.get("If-None-Match"); !inm.empty()) {
    if (listMatches(inm, etag, false))
      return isGetOrHead(r) ? Precondition::notModified : Precondition::failed;
    return Precondition::proceed;
  }
  if (std::string_view ims = h.get("If-Modified-Since");
      isGetOrHead(r) && !ims.empty() && timeSet && etag.empty()) {
    if (auto date = parseHTTPDate(ims); date && time <= *date) return Precondition::notModified;
  }
  return Precondition::proceed;
}

// The Range header, unless an If-Range vetoes it on a GET or HEAD.
std::string_view effectiveRange(const http::Request& r, Clock::time_point modTime, std::string_view etag) {
  std::string_view range = r.headers.get("Range");
  if (range.empty() || !isGetOrHead(r)) return range;
  std::string_view ifRange = r.headers.get("If-Range");
  if (ifRange.empty()) return range;
  std::string_view trimmed = trimSpace(ifRange);
  if (size_t n = entityTagLength(trimmed); n != 0) {
    return n == trimmed.size() && !etag.empty() && trimmed == etag ? range : std::string_view{};
  }
  if (!isTimeSet(modTime) || !etag.empty()) return {};
  auto date = parseHTTPDate(ifRange);
  if (!date || *date != unixSeconds(modTime)) return {};
  return range;
}

// The Last-Modified text; a pack's entries and the files of one folder share few times, so each
// thread keeps the last one it formatted.
const std::string& lastModifiedText(int64_t seconds) {
  thread_local int64_t cachedSeconds = INT64_MIN;
  thread_local std::string cachedText;
  if (seconds != cachedSeconds) {
    cachedText = formatHTTPDate(seconds);
    cachedSeconds = seconds;
  }
  return cachedText;
}

void writeNotModified(http::Reply& w) {
  w.header().remove("Content-Type");
  w.header().remove("Content-Length");
  w.header().remove("Content-Encoding");
  w.writeHeader(304);
}

// The type from the reply, the name's extension or the first bytes; nullopt when the source
// could not be put back at its start after sniffing. Sniffing reads `readLength` bytes (at least
// the 512 that decide) and leaves what it read in `firstBytes`.
std::optional<std::string> contentType(http::Reply& w, std::string_view name, ByteSource& src,
                                       size_t readLength, std::string& firstBytes) {
  if (w.header().has("Content-Type")) return std::string(w.header().get("Content-Type"));
  std::string type = typeByExtension(extensionOfName(name));
  if (type.empty()) {
    firstBytes.resize(std::max(readLength, sniffLength));
    size_t n = 0;
    while (n < firstBytes.size()) {
      int64_t got = src.read(firstBytes.data() + n, static_cast<int64_t>(firstBytes.size() - n));
      if (got <= 0) break;
      n += static_cast<size_t>(got);
    }
    firstBytes.resize(n);
    type = sniffContentType(std::string_view(firstBytes).substr(0, sniffLength));
    if (src.seek(0, SEEK_SET) != 0) return std::nullopt;
  }
  w.header().set("Content-Type", type);
  return type;
}

// How much a sniff should read: a small file sent whole is read whole, anything else only the
// bytes that decide (a range request reads only its ranges).
size_t sniffReadLength(const http::Request& r, std::string_view rangeHeader, const ByteSource& src) {
  auto win = src.window();
  if (!win || !rangeHeader.empty() || r.method == "HEAD" || win->length > wholeReadLimit) return sniffLength;
  return static_cast<size_t>(win->length);
}

int64_t measureSize(ByteSource& src) {
  int64_t size = src.seek(0, SEEK_END);
  if (size < 0 || src.seek(0, SEEK_SET) != 0) return -1;
  return size;
}

// Sends `length` bytes from `start`: sendfile for a file window, one write for a buffer, and
// chunked reads otherwise. Returns false when the reply can go no further.
bool sendRange(http::Reply& w, ByteSource& src, int64_t start, int64_t length) {
  if (length == 0) return true;
  if (auto win = src.window()) {
    int64_t available = std::max<int64_t>(0, std::min(length, win->length - start));
    bool sent = available == 0 || w.sendFile(win->fd, win->offset + start, available);
    return sent && available == length;
  }
  if (auto mem = src.memory()) {
    auto size = static_cast<int64_t>(mem->size());
    if (start >= size) return false;
    int64_t n = std::min(length, size - start);
    return w.write(mem->substr(static_cast<size_t>(start), static_cast<size_t>(n))) && n == length;
  }
  if (src.seek(start, SEEK_SET) != start) return false;
  std::vector<char> buf(static_cast<size_t>(std::min(length, chunkSize)));
  while (length > 0) {
    int64_t got = src.read(buf.data(), std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    if (got <= 0 || !w.write(std::string_view(buf.data(), static_cast<size_t>(got)))) return false;
    length -= got;
  }
  return true;
}

// The whole content, status 200.
void sendWhole(http::Reply& w, ByteSource& src, int64_t size, const std::string& firstBytes, bool head) {
  w.header().set("Content-Length", std::to_string(size));
  w.writeHeader(200);
  if (head) return;
  if (size > 0 && static_cast<int64_t>(firstBytes.size()) == size) {
    w.write(firstBytes);  // sniffing read the whole body already
  } else {
    sendRange(w, src, 0, size);
  }
}

// Several ranges: the multipart body's exact length is computed first for the head, then the body
// is written part by part, each part's head made as it goes and each range read again from the
// Range header, so nothing is held per range; `gather` reads the parts in one forward pass first
// (they then ask for at most kGatherLimit bytes).
void sendMultipart(http::Reply& w, ByteSource& src, std::string_view rangeHeader, int64_t size,
                   const std::string& type, bool gather, bool head) {
  std::string boundary = randomBoundary();
  MultipartLayout layout = multipartLayout(rangeHeader, size, boundary, type);
  w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.header().set("Content-Length", std::to_string(layout.length));
  w.writeHeader(206);
  if (head) return;
  GatheredRanges gathered;
  if (gather && !gathered.gather(src, rangeHeader, size)) return;
  RangeWalk walk(rangeHeader, size);
  ByteRange part;
  for (size_t i = 0; walk.next(part); ++i) {
    if (!w.write(layout.partHead(i, part))) return;
    if (!(gather ? w.write(gathered.part(part)) : sendRange(w, src, part.start, part.length))) return;
  }
  w.write(layout.tail());
}

bool serve(http::Reply& w, http::Request& r, std::string_view name, Clock::time_point modTime,
           ByteSource& src, std::optional<int64_t> knownSize, std::string_view etag) {
  if (isTimeSet(modTime)) w.header().set("Last-Modified", lastModifiedText(unixSeconds(modTime)));
  if (!etag.empty()) w.header().set("ETag", etag);

  switch (checkConditions(r, modTime, etag)) {
    case Precondition::failed:
      w.writeHeader(412);
      return true;
    case Precondition::notModified:
      writeNotModified(w);
      return true;
    case Precondition::proceed:
      break;
  }
  std::string_view rangeHeader = effectiveRange(r, modTime, etag);

  std::string firstBytes;
  auto type = contentType(w, name, src, sniffReadLength(r, rangeHeader, src), firstBytes);
  if (!type) {
    deliveryError(w, 500, "seeker can't seek");
    return true;
  }
  int64_t size = knownSize ? *knownSize : measureSize(src);
  if (size < 0) {
    deliveryError(w, 500, "seeker can't seek");
    return true;
  }

  RangeSummary ranges;
  if (!rangeHeader.empty()) {
    ranges = summarizeRanges(rangeHeader, size);
    if (ranges.outcome == RangeOutcome::invalid) {
      deliveryError(w, 416, "invalid range");
      return true;
    }
    if (ranges.outcome == RangeOutcome::noOverlap) {
      w.header().set("Content-Range", "bytes */" + std::to_string(size));
      deliveryError(w, 416, "invalid range: failed to overlap");
      return true;
    }
  }
  // A forward-only source pays a pass from its start for every step back: ranges that step back
  // are gathered in one forward pass when they ask for few bytes, and otherwise answered with the
  // whole content (a server may ignore a set of ranges it judges too costly), so a request never
  // costs more than one pass over the content.
  bool gather = ranges.outcome == RangeOutcome::ranges && src.forwardOnly() && !ranges.forward;
  if (gather && ranges.total > kGatherLimit) {
    ranges = {};
    gather = false;
  }
  const bool head = r.method == "HEAD";
  // Bodies an event loop must not write: a streamed inflation (slow), a large body that is not a
  // file window (an inflated entry: its inflation and its queue), several ranges (many writes, or a
  // gathering pass). A HEAD sends no body and never makes a lazy source ready.
  if (!head) {
    if (src.forwardOnly() || (!src.window() && size > int64_t(kLoopMemoryLimit)) ||
        (ranges.outcome == RangeOutcome::ranges && ranges.count > 1)) {
      if (http::movedToPool(w)) return true;
    }
    if (!src.prepare()) return false;
  }
  w.header().set("Accept-Ranges", "bytes");

  if (ranges.outcome != RangeOutcome::ranges) {
    sendWhole(w, src, size, firstBytes, head);
    return true;
  }
  if (ranges.count == 1) {
    const ByteRange& one = ranges.first;
    w.header().set("Content-Range", contentRange(one, size));
    w.header().set("Content-Length", std::to_string(one.length));
    w.writeHeader(206);
    if (!head) sendRange(w, src, one.start, one.length);
    return true;
  }
  sendMultipart(w, src, rangeHeader, size, *type, gather, head);
  return true;
}

}  // namespace

void deliveryError(http::Reply& w, int status, std::string_view message) {
  for (const char* name : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"})
    w.header().remove(name);
  writeError(w, status, message);
}

bool serveContent(http::Reply& w, http::Request& r, std::string_view name, Clock::time_point modTime,
                  ByteSource& src, std::string_view etag) {
  return serve(w, r, name, modTime, src, std::nullopt, etag);
}

bool serveContentSized(http::Reply& w, http::Request& r, std::string_view name, Clock::time_point modTime,
                       ByteSource& src, int64_t size, std::string_view etag) {
  return serve(w, r, name, modTime, src, size, etag);
}

}  // namespace tavin
