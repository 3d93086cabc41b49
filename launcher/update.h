// The update run: fetches the update manifest from the update site, downloads a newer build into
// web.new while hashing every file, checks it, and exchanges it into dataDir/web through web.old.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "http/reply.h"
#include "http/request.h"

namespace tavin {

// The update manifest, updates.json: application identifier -> appEntry.
struct fileEntry {
  std::string Name;
  std::string SHA256;  // hexadecimal, letters in either case
};
struct platformEntry {
  std::string Base;  // path on the update site that file names are appended to
  std::vector<fileEntry> Files;
};
struct appEntry {
  std::string Version;
  int64_t Build = 0;
  std::map<std::string, platformEntry> Platforms;
};
using updateManifest = std::map<std::string, appEntry>;

// Decodes the manifest as it arrives, chunk by chunk; only the first JSON value is read. A wrong
// type anywhere in the document (also in another application's entry) makes it unreadable.
class ManifestDecoder {
 public:
  ManifestDecoder();
  ~ManifestDecoder();
  ManifestDecoder(const ManifestDecoder&) = delete;
  ManifestDecoder& operator=(const ManifestDecoder&) = delete;

  // Takes the next bytes of the body; false once the value is complete or unreadable (nothing
  // more is needed).
  bool feed(std::string_view chunk);
  // The end of the body: the manifest, or nothing when it could not be read.
  std::optional<updateManifest> finish();

 private:
  struct Impl;
  Impl* impl_;
};

std::optional<updateManifest> decodeManifest(std::string_view text);

// The names a build's files may have: no path separator, no leading dot, never empty.
extern const std::regex fileNameRE;

struct updateResult {
  int64_t build = 0;                 // the build installed or in force; 0 on failure
  std::optional<std::string> error;  // the message for the user
};

// One update run; holds activityMu from start to end.
updateResult update();

// The handler of "/__update": POST from the launcher's own origin runs update and answers JSON.
http::Handler handleUpdate(std::string baseURL);

}  // namespace tavin
