// The two file routes of desktop mode: "/" serves the web application (an installed newer build
// first, file by file, then the pack) and "/content/" serves content files from the pack.
#pragma once

#include <string>
#include <string_view>

#include "base/byte_source.h"
#include "http/headers.h"
#include "http/reply.h"
#include "http/request.h"

namespace tavin {

class Pack;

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

// The reply for a pack entry opened (lazily) as `src`, its type, Cache-Control and the like set on
// `w` already (`typed`: a Content-Type known from the name). A deflated entry of a known type goes
// out as a gzip member to a client that accepts gzip, with the tag "<tagPrefix><crc>-<size>-gz";
// both representations carry Vary: Accept-Encoding. The identity reply is tagged
// "<tagPrefix><crc>-<size>" when tagPrefix is not empty. A damaged entry found while replying is
// answered as a missing one, with the headers `missing`.
void deliverPackEntry(http::Reply& w, http::Request& r, const Pack& pack, std::string_view name,
                      ByteSource& src, bool typed, std::string_view tagPrefix, const http::Headers& missing);

}  // namespace tavin
