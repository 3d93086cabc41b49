// The publisher's site check: runs a launcher's own update steps against a published update site
// (the manifest's size limit, decoder and signature check, the staging of every file with its size
// limit and SHA-256 into a scratch folder, the checks of the staged build), with the same HTTPS
// client and settings, and says in plain words what would stop a launcher from installing the
// offered build.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace tavin {

// Checks `origin` for `app` as a launcher whose TAVIN_UPDATE_KEYS is `updateKeys` reads it (any
// text there turns the signature check on, as in the launcher), writing one line per step to
// `out`: "ok: ..." for what works, "note: ..." for what launchers accept but an engineer should
// know (such as which listed keys verify the signature), "problem: ..." for each fault (every file
// is checked, not only up to the first fault), then the words launchers would show for the first
// fault and a verdict. Faults: the site unreachable (with libcurl's reason), an http:// address, a
// manifest that is unreadable, larger than launchers read or not verified by any listed key, no
// entry for the app or no "win" in it, a bad base or file name, a file that does not answer 200,
// is longer than its published size or whose SHA-256 differs, no index.html or build.json in the
// build, and a build.json whose app or build disagrees with the manifest. Returns true when there
// is none, that is when a launcher of `app` with an older build would install the offered one.
bool checkSite(std::string origin, const std::string& app, std::string_view updateKeys, std::ostream& out);

}  // namespace tavin
