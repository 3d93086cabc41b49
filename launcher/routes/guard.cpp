/*
 * Lets a request through to the router only when its host is a loopback name. secure wraps the
 * router in a handler that asks admittedHost, which compares what hostOnly leaves after removing
 * the port.
 */
#include "routes/guard.h"

#include <utility>

#include "http/reply_forms.h"

namespace tavin {

std::string_view hostOnly(std::string_view hostport) {
  size_t last = hostport.rfind(':');
  if (last == std::string_view::npos) return hostport;
  std::string_view host;
  size_t from = 0, bracketFrom = 0;  // where "[" and "]" may no longer appear
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    // The "]" must be followed directly by the last ":".
    if (end == std::string_view::npos || end + 1 != last) return hostport;
    // For "[::1]:80" the "]" is at 4 and the last ":" at 5, which gives "::1".
    host = hostport.substr(1, end - 1);
    from = 1;
    bracketFrom = end + 1;
  } else {
    host = hostport.substr(0, last);
    // A second ":" without brackets makes the split ambiguous, so "::1" comes back whole.
    if (host.find(':') != std::string_view::npos) return hostport;
  }
  if (hostport.find('[', from) != std::string_view::npos) return hostport;
  if (hostport.find(']', bracketFrom) != std::string_view::npos) return hostport;
  return host;
}

bool admittedHost(std::string_view hostport) {
  std::string_view host = hostOnly(hostport);
  // The match is exact: "localhost:80" passes, "localhost.example" and an empty host do not.
  return host == "127.0.0.1" || host == "localhost";
}

http::Handler secure(std::shared_ptr<const Router> router) {
  return [router = std::move(router)](http::Reply& w, http::Request& r) {
    if (!admittedHost(r.host)) {
      writeError(w, 403, "Not allowed.");
      return;
    }
    http::Headers& h = w.header();
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Referrer-Policy", "no-referrer");
    h.set("X-Frame-Options", "SAMEORIGIN");
    (*router)(w, r);
  };
}

}  // namespace tavin
