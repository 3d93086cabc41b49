// Content-server mode: the launcher as a plain loopback file server for a native parent
// application, serving one pack or folder under "/content/" while the parent keeps using it.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "delivery/file_source.h"
#include "http/reply.h"
#include "http/request.h"
#include "pack/pack.h"

namespace tavin {

// A folder seen from inside: names are looked up below it only. Symbolic links placed inside the
// folder are followed like any other file.
class RootedFolder {
 public:
  explicit RootedFolder(std::string path) : path_(std::move(path)) {}

  // Whether `name` may be looked up at all: valid UTF-8, not empty, no NUL, no leading or
  // trailing "/", and no empty, "." or ".." element.
  static bool validName(std::string_view name);

  // The regular file `name` opened read-only; nullptr when the name is refused, the file cannot
  // be opened or its status read, or it is not a regular file (a directory, a FIFO, a device).
  // When `status` is given, the open file's status is stored there.
  std::unique_ptr<FileSource> open(std::string_view name, struct stat* status = nullptr) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;  // as given, so a relative path is taken from the working directory
};

// The content source of the mode, chosen once at start: a pack, or else a folder.
struct MacContent {
  std::unique_ptr<Pack> pack;
  RootedFolder folder{""};
};

// The source for `path`: a pack when it names something other than a directory (nullptr when
// that cannot be opened as a pack), otherwise the folder, which need not exist.
std::unique_ptr<MacContent> openMacContent(const std::string& path);

// The port of the mode: `port`, or defaultPort + 100 when it is 0 (a non-decimal defaultPort
// counts as 0).
int64_t macContentPort(int64_t port);

// Route "/content/" of the mode: a sign of life, then the file with CORS and the immutable
// Cache-Control on every reply, misses included.
void handleMacContent(const MacContent& source, http::Reply& w, http::Request& r);

// Returns once more than `limit` has passed since lastSeen, looking every `every`.
void idleWait(std::chrono::steady_clock::duration every, std::chrono::steady_clock::duration limit);

// Runs the mode until 12 idle hours have passed; returns at once, silently, when the pack cannot
// be opened or the port cannot be bound. The name is fixed by the parent application, which knows
// the mode by it.
void macContentServer(const std::string& path, int64_t port);

}  // namespace tavin
