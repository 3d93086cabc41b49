// File delivery: sends a file on disk, named by its full path, through content delivery.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/reply.h"
#include "http/request.h"

namespace tavin {

// Refuses request paths with a ".." element (400), redirects ".../index.html" to "./", maps open
// and status failures to 404, 403 and 500, and otherwise serves the file with sendfile(2).
//
// With a non-empty `tagPrefix` the reply carries the strong entity tag "PREFIX<T>-<S>", where T is
// the opened file's modification time in nanoseconds and S its size, both in lower-case hex: the
// tag of exactly the bytes sent, taken from the descriptor they are read from.
void serveFile(http::Reply& w, http::Request& r, const std::string& path, std::string_view tagPrefix = {});

// Opens a file to serve with `open` (a descriptor, or -1 with errno set). When descriptors have
// run out (EMFILE, ENFILE) the server is closing connections it evicted to make room: on an event
// loop the handler is moved to a pool thread (*deferred set, -1 returned: return at once), and there
// the open is tried again for a short while. Otherwise what `open` gave.
int openWithRoom(http::Reply& w, const std::function<int()>& open, bool* deferred);

}  // namespace tavin
