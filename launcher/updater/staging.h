// Staging: every file a build lists, brought into web.new and checked. A file of the installed
// build that its record (build_digests.h) vouches for is hard-linked, unread; any other file is
// written and hashed in one pass, from the same bytes at hand (the installed build's file, then the
// pack's) when they match, else from the update site. A staged file is never written again: a name
// listed twice gets a new file. A name may hold folders ("assets/app.js"): they are
// made inside web.new, and a symbolic link there is never followed. Nothing here touches web or
// web.old.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "updater/manifest.h"
#include "updater/messages.h"

namespace tavin {

// The space a download leaves free on the data folder's file system, whatever the manifest says.
inline constexpr int64_t kFreeSpaceFloor = int64_t{64} << 20;

// Where the same bytes as a listed file may already be on this computer, in the order tried.
enum class AtHand { installedBuild, appPack };

// What staging one file found, for a caller that reports it (the site check).
struct stagedFile {
  int64_t bytes = 0;     // bytes written to the staged file
  std::string sha256;    // their SHA-256, lower-case hex, when the file was written to its end
  bool tooLong = false;  // the body went past the published size and was cut there
};

// Stages the listed file `f` of `platform` into the folder `staging`: from the same bytes at hand
// when `atHand` and they match, else from its fileURL, its size limited to the published size and its digest
// checked. Refuses a name that breaks the build file-name rule (isBuildFilePath) or would put a file where a
// folder is, or a folder where a file is. The failure, if any; what was written in *staged when asked for.
std::optional<updateFailure> stageFile(http::Client& client, const std::string& siteURL,
                                       const platformEntry& platform, const fileEntry& f,
                                       const std::string& staging, bool atHand, stagedFile* staged = nullptr);

// Stages every file of `platform` into the folder `staging` (which exists and is empty), fetching
// from each file's fileURL, once every listed name has passed the rule. The first failure ends it and is
// returned; the caller removes `staging` then. Reports each file and byte to `updateProgress`.
std::optional<updateFailure> stageBuild(http::Client& client, const std::string& siteURL,
                                        const platformEntry& platform, const std::string& staging);

// What staging one listed file came to, for the site check: its failure, if any, and what was
// written.
struct fileOutcome {
  std::optional<updateFailure> failed;
  stagedFile staged;
};

// Stages every file of `platform` into the folder `staging` (which exists and is empty) from the
// site as stageFile does without bytes at hand, several at once; a failure ends only its own file.
// A file for which `fetch(i)` is false is readied (its folders and an empty file under its name)
// and not fetched; its outcome stays empty. One outcome per listed file, in list order.
std::vector<fileOutcome> stageEachFile(http::Client& client, const std::string& siteURL,
                                       const platformEntry& platform, const std::string& staging,
                                       const std::function<bool(size_t)>& fetch);

// Where a listed file lies on the site: `siteURL` + the platform's base + the name, percent-encoded
// (a name may hold a space, "#", "?" or non-ASCII letters).
std::string fileURL(const std::string& siteURL, const platformEntry& platform, std::string_view name);

// The sum of the listed sizes when every entry gives one, else 0.
int64_t publishedTotal(const platformEntry& platform);

}  // namespace tavin
