// Writing into an update site folder and nowhere else: every folder on the way from the site folder
// down is opened without following a symbolic link (a linked folder or a dangling link in the site
// is refused, never written through), files are created without following one, and the manifest is
// replaced through a temporary file and a rename inside the site folder. Failures are thrown as
// ToolFailure with a message naming the path.
#pragma once

#include <string>
#include <string_view>

namespace tavin {

// The names the publisher writes at the top of a site: a build's file may not take one.
bool isManifestFileName(std::string_view siteRelative);

// Creates (or truncates) the file `relative` ("lumero/builds/3/app.js") under `site` for writing,
// making its missing folders; the descriptor (close-on-exec).
int createSiteFile(const std::string& site, std::string_view relative);

// Replaces the top-level file `name` of `site` with `text`: written to "<name>.tmp", flushed to
// disk, then renamed over `name` (a link under that name is replaced, not followed).
void replaceSiteFile(const std::string& site, const std::string& name, const std::string& text);

}  // namespace tavin
