// Repair of an install cut short: brings web, web.new and web.old under dataDir back to a
// consistent state before anything reads the installed build.
#pragma once

#include <string>

namespace tavin {

// Removes web.new; keeps web when it is a valid install (dropping web.old), else puts a valid
// web.old back in its place, else drops web.old. Every failure is ignored.
void recoverInstall();

// A directory holding an "index.html" (any kind of entry) and a build.json with a build above 0.
bool validInstall(const std::string& dir);

}  // namespace tavin
