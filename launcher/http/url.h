// Percent-encoding of URL paths and the parts of a request target.
#pragma once

#include <string>
#include <string_view>

namespace tavin::http {

// Decodes %XX escapes into `out`; false when an escape is malformed ("%", "%4", "%zz").
bool unescape(std::string_view in, std::string& out);

// Percent-encodes a decoded path: letters, digits, "-._~", "/" and "$&+,:;=@" stay as they are,
// every other byte becomes %XX with upper-case hex digits.
std::string escapePath(std::string_view path);

// True when `raw` decodes and every literal byte in it may appear unescaped in a path, so the
// text as sent can stand for the path.
bool validEncodedPath(std::string_view raw);

// The canonical form of an escaped path: "" -> "/", a leading "/" added, runs of "/" collapsed,
// "." and ".." resolved (".." at the root dropped), a trailing "/" kept unless the result is "/".
// Escapes are not decoded, so %2e and %2F are ordinary characters here.
std::string canonicalPath(std::string_view escaped);

// Whether `host` (a Host header value) holds only the bytes a host and port may hold.
bool validHostHeader(std::string_view host);

// A request target split the way the server hands it to handlers.
struct Target {
  std::string path;     // decoded
  std::string rawPath;  // as sent when that is a valid encoding of `path`, else ""
  std::string rawQuery;
  bool hasQuery = false;
  std::string host;  // the authority of an absolute-form or authority-form target, else ""
};

// Parses origin-form ("/a?b"), absolute-form ("http://h:1/a"), authority-form (CONNECT) and "*".
// false for a target that is none of these or holds a malformed escape or port.
bool parseTarget(std::string_view method, std::string_view target, Target& out);

}  // namespace tavin::http
