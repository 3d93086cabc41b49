// Writing into an update site folder and nowhere else: every folder on the way from the site folder
// down is opened without following a symbolic link (a linked folder or a dangling link in the site
// is refused, never written through), files are created without following one, and the manifest is
// replaced through a temporary file and a rename inside the site folder. Failures are thrown as
// ToolFailure with a message naming the path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavin {

// The names the publisher writes at the top of a site: a build's file may not take one.
bool isManifestFileName(std::string_view siteRelative);

// Creates (or truncates) the file `relative` ("lumero/builds/3/app.js") under `site` for writing,
// making its missing folders; the descriptor (close-on-exec).
int createSiteFile(const std::string& site, std::string_view relative);

// Puts the bytes of the file `src` at `relative` under `site` as one copy shared by every build:
// the file "<store>/<sha256>" under `site` (`store` a folder such as "lumero/files") holds them,
// and `relative` becomes a hard link to it. A stored file is reused only when it is a regular file
// of `size` bytes whose SHA-256 is `sha256`; otherwise src is copied to a temporary file in the
// store and renamed over it. An existing file at `relative` is replaced by a rename, never written
// into (its bytes may be shared). Where the file system takes no hard link, `relative` gets a copy
// of its own, written the same way. Returns the SHA-256 of the bytes now at `relative`.
std::string storeSiteFile(const std::string& site, const std::string& store, const std::string& src,
                          const std::string& sha256, int64_t size, std::string_view relative);

// Replaces the top-level file `name` of `site` with `text`: written to "<name>.tmp", flushed to
// disk, then renamed over `name` (a link under that name is replaced, not followed).
void replaceSiteFile(const std::string& site, const std::string& name, const std::string& text);

}  // namespace tavin
