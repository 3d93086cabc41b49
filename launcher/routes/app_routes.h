// The two file routes of desktop mode: "/" serves the web application (an installed newer build
// first, file by file, then the pack) and "/content/" serves content files from the pack.
#pragma once

#include <string>
#include <string_view>

#include "http/reply.h"
#include "http/request.h"

namespace tavin {

// Cache-Control of the web application: the browser revalidates every file.
inline constexpr std::string_view kNoCache = "no-cache";
// Cache-Control of content files, which never change under a name.
inline constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

// Lexical cleaning of a decoded request path that begins with "/": runs of "/" collapse, "." goes,
// ".." removes the element before it (alone at the root), no trailing "/" except for "/" itself.
std::string cleanRequestPath(std::string_view path);

// The name below a route's "/content/" prefix: the cleaned path without that prefix, or the whole
// cleaned path when it does not begin with it.
std::string contentName(std::string_view path);

// Route "/": the installed build's file when there is one, else the pack entry "web/" + path.
// Every file reply carries a strong entity tag that changes whenever the bytes for the path may
// have: the build in force plus the installed file's time and size ("b<build>-f<ns>-<size>") or
// the pack entry's CRC-32 and size ("b<build>-p<crc>-<size>").
void handleWeb(http::Reply& w, http::Request& r);

// Route "/content/": the pack entry "content/" + name, immutable for a year.
void handleContent(http::Reply& w, http::Request& r);

// Delivers the pack entry `name` of appPack with the given Cache-Control, or 404. With a non-empty
// `tagPrefix` the reply's entity tag is "PREFIX<crc32>-<size>" from the entry's record, in hex.
void servePack(http::Reply& w, http::Request& r, std::string_view name, std::string_view cacheControl,
               std::string_view tagPrefix = {});

}  // namespace tavin
