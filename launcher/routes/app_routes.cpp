#include "routes/app_routes.h"

#include <sys/stat.h>

#include <cstdio>

#include "base/paths.h"
#include "base/state.h"
#include "delivery/content_delivery.h"
#include "delivery/file_delivery.h"
#include "delivery/media_types.h"
#include "http/reply_forms.h"
#include "pack/pack.h"
#include "updater/build_info.h"
#include "updater/trial.h"

namespace tavin {
namespace {

constexpr std::string_view kContentPrefix = "/content/";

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
  if (p == "index.html") trialPageServed(inForce.record.Build);
  if (const auto& dir = inForce.dir) {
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

void servePack(http::Reply& w, http::Request& r, std::string_view name, std::string_view cacheControl,
               std::string_view tagPrefix) {
  const auto src = appPack ? appPack->Open(name) : nullptr;
  if (!src) {
    writeNotFound(w);
    return;
  }
  if (const std::string type = typeByExtension(extensionOfName(name)); !type.empty()) {
    w.header().set("Content-Type", type);
  }
  w.header().set("Cache-Control", cacheControl);
  std::string tag;
  if (const auto entry = tagPrefix.empty() ? std::nullopt : appPack->Entry(name)) {
    char tail[40];
    std::snprintf(tail, sizeof tail, "%08x-%llx\"", static_cast<unsigned>(entry->crc32),
                  static_cast<unsigned long long>(entry->size));
    tag.append("\"").append(tagPrefix).append(tail);
  }
  serveContent(w, r, baseName(name), appPack->ModTime, *src, tag);
}

}  // namespace tavin
