// The digests of a build's files, kept with the build: a record (<build folder>/.digests) of each
// listed file's SHA-256, as checked when the build was staged, beside the identity the file had
// then (device, inode, size, modification and status-change times in ns). The next update takes a
// file of the installed build whose identity is still the recorded one, and whose recorded digest
// is the one now listed, without reading it. Any change to a file's bytes moves its status-change
// time, which no user can set back (a reset modification time moves it too), so a changed file
// never passes as the recorded one; it is hashed like any file without a record.
//
// The record is written through .digests.tmp and a rename, once the staged build is checked and
// before it is installed. A record that is missing, unreadable or not whole counts for nothing.
// Linking a file and removing one of its names move its status-change time too: the run removes the
// build kept before the installed one (web.prev) before it writes the staged build's record, and a
// run that fails after it linked files leaves the installed build's record stale for those files
// (the next run hashes them, as without a record).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "updater/manifest.h"

namespace tavin {

struct fileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;  // st_ctim: set by every write, chmod, link and time change, never by hand
  bool operator==(const fileIdentity&) const = default;
};
fileIdentity identityOf(const struct stat& st);

struct recordedFile {
  fileIdentity identity;
  std::string sha256;  // lower-case hex
};

bool keepDigestsAcross(const std::string& dir, const std::function<void()>& step);

class buildDigests {
 public:
  // The record of the build folder `dir`; none when it is missing, unreadable or not whole.
  static std::optional<buildDigests> read(const std::string& dir);
  // The entry of a listed name; nullptr when the record has none.
  const recordedFile* find(std::string_view name) const;
  size_t size() const { return files_.size(); }

 private:
  friend bool keepDigestsAcross(const std::string& dir, const std::function<void()>& step);
  std::unordered_map<std::string, recordedFile> files_;
};

// Records the files `platform` lists, as they are now in the checked build folder `dir`, with
// their listed digests (the staging checked each file against its digest). A file whose
// status-change time is not before the record's own start may yet change unseen within the same
// tick of the file system's clock: it is recorded only once the clock has moved on and its bytes,
// hashed again, still give its digest. False when the record could not be written (the build is
// installed without one).
bool writeBuildDigests(const std::string& dir, const platformEntry& platform);

// Runs `step` (a removal that drops other names of the build's files, which moves their
// status-change times) and keeps the record of the build folder `dir` true across it: an entry
// whose file still had its recorded identity before the step is written again with the
// status-change time the step gave it, as long as nothing else about the file moved; any other
// entry is dropped. For a build whose listing is not at hand (a build the background staged,
// installed at start). False when there was no record or it could not be written again.
bool keepDigestsAcross(const std::string& dir, const std::function<void()>& step);

// The record of the installed build (dataDir/web), read again only when the record file changes;
// nullptr when there is none. Any number of threads may ask at once.
std::shared_ptr<const buildDigests> installedDigests();

}  // namespace tavin
