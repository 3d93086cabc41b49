#include "routes/app_routes.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "base/paths.h"
#include "base/sha256.h"
#include "base/state.h"
#include "delivery/content_delivery.h"
#include "delivery/file_delivery.h"
#include "delivery/file_source.h"
#include "delivery/gzip_member.h"
#include "delivery/media_types.h"
#include "http/reply_forms.h"
#include "pack/pack.h"
#include "routes/keepalive.h"
#include "updater/build_info.h"
#include "updater/data_folder.h"
#include "updater/trial.h"

namespace tavin {
namespace {

constexpr std::string_view kContentPrefix = "/content/";

// Files read whole to decide on the keep-alive script; a larger start page is served as it is.
constexpr int64_t kReadLimit = 32 << 20;

std::optional<std::string> readWhole(ByteSource& src) {
  std::string bytes;
  char buf[65536];
  for (int64_t n; (n = src.read(buf, sizeof buf)) != 0;) {
    if (n < 0 || int64_t(bytes.size()) + n > kReadLimit) return std::nullopt;
    bytes.append(buf, size_t(n));
  }
  return bytes;
}

// The launcher's own files in an installed build's folder (its digests record), which no build
// file can be named: never served, a request for one goes to the pack like any name not installed.
bool launcherOwnFile(std::string_view name) {
  return name == dataFolder::kDigests || name == dataFolder::kDigestsTemp;
}

// A file of the build in force by its name below the web root, and its time.
struct webFile {
  std::string bytes;
  std::chrono::system_clock::time_point modTime;
};

std::optional<webFile> readWebFile(const webInForce& inForce, std::string_view name) {
  if (inForce.dir && name.find('\0') == std::string_view::npos && !launcherOwnFile(name)) {
    struct stat st {};
    const int fd = openRegularFile(joinPath(*inForce.dir, name), &st);
    if (fd >= 0) {
      FileSource file(fd, int64_t(st.st_size));
      auto bytes = readWhole(file);
      if (!bytes) return std::nullopt;
      return webFile{std::move(*bytes),
                     std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    }
  }
  const auto src = appPack ? appPack->Open("web/" + std::string(name)) : nullptr;
  auto bytes = src ? readWhole(*src) : std::nullopt;
  if (!bytes) return std::nullopt;
  return webFile{std::move(*bytes), appPack->ModTime};
}

// The start page in memory, with the keep-alive script added.
class PageSource final : public ByteSource {
 public:
  explicit PageSource(std::string bytes) : bytes_(std::move(bytes)) {}
  int64_t read(char* buf, int64_t n) override {
    const int64_t k = std::clamp<int64_t>(int64_t(bytes_.size()) - pos_, 0, n);
    bytes_.copy(buf, size_t(k), size_t(pos_));
    pos_ += k;
    return k;
  }
  int64_t seek(int64_t offset, int whence) override {
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : int64_t(bytes_.size());
    if (base + offset < 0) return -1;
    return pos_ = base + offset;
  }
  std::optional<std::string_view> memory() const override { return bytes_; }

 private:
  std::string bytes_;
  int64_t pos_ = 0;
};

// The start page of a build that does not ping by itself, with the keep-alive script: false when
// the page pings (or cannot be read whole) and is to be served as it is. Its entity tag names the
// rewritten bytes, so it never validates a copy of the page as it is, nor one of another build.
bool serveWithKeepAlive(http::Reply& w, http::Request& r, const webInForce& inForce,
                        const std::string& build) {
  // From an installed build "/index.html" is redirected to "./", and a ".." refused, as before.
  if (inForce.dir && (r.path.ends_with("/index.html") || r.path.find("..") != std::string::npos))
    return false;
  const auto page = readWebFile(inForce, "index.html");
  if (!page) return false;
  const auto readScript = [&](std::string_view name) -> std::optional<std::string> {
    auto file = readWebFile(inForce, name);
    return file ? std::optional<std::string>(std::move(file->bytes)) : std::nullopt;
  };
  if (pagePings(page->bytes, readScript)) return false;
  PageSource rewritten(withKeepAlive(page->bytes));
  const std::string tag = "\"" + build + "-k" + sha256Hex(*rewritten.memory()).substr(0, 16) + "\"";
  w.header().set("Content-Type", typeByExtension(".html"));
  serveContent(w, r, "index.html", page->modTime, rewritten, tag);
  return true;
}

}  // namespace

std::string cleanRequestPath(std::string_view path) {
  return cleanPath(path);
}

std::string contentName(std::string_view path) {
  std::string clean = cleanRequestPath(path);
  if (clean.starts_with(kContentPrefix)) clean.erase(0, kContentPrefix.size());
  return clean;
}

void handleWeb(http::Reply& w, http::Request& r) {
  std::string p = cleanRequestPath(r.path);
  if (p.starts_with('/')) p.erase(0, 1);
  if (p.empty() || p == ".") p = "index.html";
  if (p.starts_with("__")) {  // the launcher's own endpoints are never files
    writeNotFound(w);
    return;
  }
  w.header().set("Cache-Control", kNoCache);
  // Every reply names the build in force in its entity tag, so a browser's copy from another
  // build never validates, whatever the files' times say.
  const webInForce inForce = buildInForce();
  const std::string build = "b" + std::to_string(inForce.record.Build);
  if (p == "index.html") {
    // The start page may be read whole, with its scripts, and inflated to decide on the keep-alive
    // script: on a pool thread.
    if (http::movedToPool(w)) return;
    trialPageServed(inForce.record.Build);
    if (serveWithKeepAlive(w, r, inForce, build)) return;
  }
  if (const auto& dir = inForce.dir; dir && !launcherOwnFile(p)) {
    const std::string file = joinPath(*dir, p);
    struct stat st;
    // A NUL from a percent-escape would cut the path short and name another file: no such file.
    const bool plainName = file.find('\0') == std::string::npos;
    if (plainName && ::stat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      serveFile(w, r, file, build + "-f");
      return;
    }
  }
  servePack(w, r, "web/" + p, kNoCache, build + "-p");
}

void handleContent(http::Reply& w, http::Request& r) {
  servePack(w, r, "content/" + contentName(r.path), kImmutable);
}

namespace {

// A whole GET or HEAD that neither asks for ranges nor sets a precondition that could refuse it:
// the one a deflated entry may answer with its deflate bytes framed as gzip.
bool wholeUnconditional(const http::Request& r) {
  return (r.method == "GET" || r.method == "HEAD") && !r.headers.has("Range") && !r.headers.has("If-Range") &&
         !r.headers.has("If-Match") && !r.headers.has("If-Unmodified-Since");
}

}  // namespace

void servePack(http::Reply& w, http::Request& r, std::string_view name, std::string_view cacheControl,
               std::string_view tagPrefix) {
  // A deflated entry is inflated only when a reply sends its bytes (not for HEAD, 304 or 416).
  const auto src = appPack ? appPack->OpenLazily(name) : nullptr;
  if (!src) {
    writeNotFound(w);
    return;
  }
  const http::Headers before = w.header();
  const std::string type = typeByExtension(extensionOfName(name));
  if (!type.empty()) w.header().set("Content-Type", type);
  w.header().set("Cache-Control", cacheControl);
  deliverPackEntry(w, r, *appPack, name, *src, !type.empty(), tagPrefix, before);
}

void deliverPackEntry(http::Reply& w, http::Request& r, const Pack& pack, std::string_view name,
                      ByteSource& src, bool typed, std::string_view tagPrefix, const http::Headers& missing) {
  const auto entry = pack.Entry(name);
  char tail[40] = "";
  if (entry) {
    std::snprintf(tail, sizeof tail, "%08x-%llx", static_cast<unsigned>(entry->crc32),
                  static_cast<unsigned long long>(entry->size));
  }
  std::string tag;
  if (entry && !tagPrefix.empty()) tag.append("\"").append(tagPrefix).append(tail).append("\"");
  // A deflated entry of a known type is also a gzip member as it lies in the pack: a client that
  // accepts gzip gets that, with a tag of its own, so the reply varies with Accept-Encoding.
  if (const auto deflated = typed ? pack.Deflated(name) : std::nullopt) {
    w.header().set("Vary", "Accept-Encoding");
    if (wholeUnconditional(r) && acceptsGzip(r)) {
      const std::string gzTag = "\"" + std::string(tagPrefix) + tail + "-gz\"";
      const auto member = gzipMember(deflated->data, deflated->crc32, deflated->size);
      w.header().set("Content-Encoding", "gzip");
      serveContent(w, r, baseName(name), pack.ModTime, *member, gzTag);
      return;
    }
  }
  if (!serveContent(w, r, baseName(name), pack.ModTime, src, tag)) {
    w.header() = missing;  // a damaged entry: as if it were missing
    writeNotFound(w);
  }
}

}  // namespace tavin
