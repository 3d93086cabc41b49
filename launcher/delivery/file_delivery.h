// File delivery: sends a file on disk, named by its full path, through content delivery.
#pragma once

#include <string>

#include "http/reply.h"
#include "http/request.h"

namespace tavin {

// Refuses request paths with a ".." element (400), redirects ".../index.html" to "./", maps open
// and status failures to 404, 403 and 500, and otherwise serves the file with sendfile(2).
void serveFile(http::Reply& w, http::Request& r, const std::string& path);

}  // namespace tavin
