// The publisher's site check: reads a published update site exactly as a launcher does (the same
// HTTPS client and settings, the system's trust store, the same manifest decoder and build.json
// rules) and says in plain words what would stop a launcher from installing the offered build.
#pragma once

#include <ostream>
#include <string>

namespace tavin {

// Fetches `origin`/updates.json and every file of `app`'s "win" entry, writing one line per step
// to `out`: "ok: ..." for what works, "problem: ..." for each fault found (every file is checked,
// not only up to the first fault), then a verdict. Faults: the site unreachable (with libcurl's
// reason: refused connection, TLS verification, time-out...), an unreadable manifest, no entry
// for the app or no "win" in it, a bad base or file name, a file that does not answer 200 or
// whose SHA-256 differs from the published one, no index.html or build.json in the build, and a
// build.json whose app or build disagrees with the manifest. Returns true when there is none,
// that is when a launcher of `app` with an older build would install the offered one.
bool checkSite(std::string origin, const std::string& app, std::ostream& out);

}  // namespace tavin
