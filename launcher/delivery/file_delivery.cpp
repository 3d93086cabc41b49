#include "delivery/file_delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/paths.h"
#include "delivery/content_delivery.h"
#include "delivery/file_source.h"
#include "http/reply_forms.h"

namespace tavin {
namespace {

// How long a request waits on a pool thread for descriptors that evictions free.
constexpr int kOpenTries = 50;
constexpr auto kOpenPause = std::chrono::milliseconds(4);

// Percent-escaped dots get past the router's cleaning; refuse any ".." element here.
bool hasDotDotElement(std::string_view path) {
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

void openFailure(http::Reply& w, int err) {
  if (err == ENOENT || err == ENOTDIR) return deliveryError(w, 404, kNotFoundText);
  if (err == EACCES || err == EPERM) return deliveryError(w, 403, "403 Forbidden");
  deliveryError(w, 500, "500 Internal Server Error");
}

std::chrono::system_clock::time_point modificationTime(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

std::string fileTag(std::string_view prefix, const struct stat& st) {
  const auto ns = static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                  static_cast<unsigned long long>(st.st_mtim.tv_nsec);
  char tail[48];
  std::snprintf(tail, sizeof tail, "%llx-%llx\"", ns, static_cast<unsigned long long>(st.st_size));
  std::string tag = "\"";
  tag.append(prefix).append(tail);
  return tag;
}

}  // namespace

int openWithRoom(http::Reply& w, const std::function<int()>& open, bool* deferred) {
  *deferred = false;
  int fd = open();
  const auto outOfDescriptors = [] { return errno == EMFILE || errno == ENFILE; };
  if (fd >= 0 || !outOfDescriptors()) return fd;
  if (http::movedToPool(w)) {
    *deferred = true;
    return -1;
  }
  // The evicted connections' descriptors are closed by their loops within moments.
  for (int tries = 0; tries < kOpenTries && fd < 0 && outOfDescriptors(); ++tries) {
    std::this_thread::sleep_for(kOpenPause);
    fd = open();
  }
  return fd;
}

void serveFile(http::Reply& w, http::Request& r, const std::string& path, std::string_view tagPrefix) {
  if (hasDotDotElement(r.path)) return deliveryError(w, 400, "invalid URL path");
  if (r.path.ends_with("/index.html")) {
    w.header().set("Location", r.rawQuery.empty() ? std::string("./") : "./?" + r.rawQuery);
    w.writeHeader(301);
    return;
  }
  // Only regular files are served, opened without blocking: a FIFO, directory or device that took
  // the file's place is not found rather than waited on.
  struct stat st {};
  bool deferred = false;
  const int fd = openWithRoom(
      w, [&] { return openRegularFile(path, &st); }, &deferred);
  if (deferred) return;
  if (fd < 0) return openFailure(w, errno);
  FileSource file(fd, static_cast<int64_t>(st.st_size));  // closes fd on every path from here
  const std::string tag = tagPrefix.empty() ? std::string() : fileTag(tagPrefix, st);
  serveContentSized(w, r, baseName(path), modificationTime(st), file, file.size(), tag);
}

}  // namespace tavin
