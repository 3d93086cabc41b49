// Content delivery: sends a seekable source with its type, Last-Modified, conditional requests
// and byte ranges.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_source.h"
#include "http/reply.h"
#include "http/request.h"

namespace tavin {

// Writes the whole reply for `src` (at position 0, not closed here). `name` is used only for its
// extension; a modTime at the zero time or the Unix epoch counts as not set. A Content-Type,
// Cache-Control or Access-Control-Allow-Origin set beforehand on `w` stays.
//
// `etag`, when not empty, is the content's strong entity tag, quotes included ("\"b7-1f\""): it
// goes out as ETag, If-Match and If-Range compare it strongly, If-None-Match weakly. A tagged
// reply does not trust dates as validators: If-Modified-Since is not evaluated and an If-Range
// date vetoes the range. Without a tag, no listed entity tag ever matches and the dates decide.
//
// False only when the reply needs the bytes and the source's prepare() fails (a lazily opened pack
// entry found damaged): nothing was sent, and the caller answers as if the source were missing.
bool serveContent(http::Reply& w, http::Request& r, std::string_view name,
                  std::chrono::system_clock::time_point modTime, ByteSource& src, std::string_view etag = {});

// As serveContent, with the size already known (file delivery knows it from the file's status).
bool serveContentSized(http::Reply& w, http::Request& r, std::string_view name,
                       std::chrono::system_clock::time_point modTime, ByteSource& src, int64_t size,
                       std::string_view etag = {});

// Error reply of the delivery operations: drops Cache-Control, Content-Encoding, Etag and
// Last-Modified, then writes writeError.
void deliveryError(http::Reply& w, int status, std::string_view message);

}  // namespace tavin
