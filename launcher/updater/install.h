// The installed build under dataDir, and the one way it changes: a checked build in web.new is
// swapped into web through web.old, and a swap cut short (a kill, a power cut) is repaired at the
// next start. The invariant this keeps is stated with the data folder's names in
// updater/data_folder.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "updater/messages.h"

namespace tavin {

// Removes the path with everything inside it; a failure leaves what could not be removed. The one
// removal of a build folder: its build.json goes first, so a removal cut short (a kill, a power
// cut) leaves no valid install. Builds share files (hard links): a removal only drops its names.
void removeAll(const std::string& path);

// A directory holding an "index.html" (any kind of entry) and a build.json with a build above 0.
bool validInstall(const std::string& dir);

// Swaps the checked build in `staging` into dataDir/web: web.old is removed, web (when there is
// one) becomes web.old, staging becomes web, and web/build.json is read back. On success web.old is
// removed; when the read-back is not `build`, the new build is removed and the previous one put
// back. A failure to move web aside removes staging; a failure to move staging in keeps it. After a
// good read-back a valid web.old becomes web.prev (an older web.prev is removed first: the run
// removes it before it writes the staged build's digests record, see build_digests.h); anything
// else in web.old is removed.
std::optional<updateFailure> installBuild(const std::string& staging, int64_t build);

// At start, before anything reads the installed build: removes web.new; keeps web when it is a
// valid install (dropping web.old), else puts a valid web.old back in its place, else drops
// web.old. web.prev, web.bad and web.trial are the trial's (updater/trial.h). Every failure is
// ignored.
void recoverInstall();

}  // namespace tavin
