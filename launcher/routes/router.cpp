/*
 * Routes a request by comparing path elements instead of raw strings: the path is made canonical
 * in its escaped form, split at its slashes, and only then decoded, so that an escaped slash stays
 * inside its element. Patterns are split into the same element form when registered, which lets
 * match compare the two lists directly. The call operator ties this together and ends in one of
 * four ways: a 400, a redirect, a 404 or the chosen handler.
 */
#include "routes/router.h"

#include <algorithm>
#include <utility>

#include "http/reply_forms.h"
#include "http/url.h"

namespace tavin {

namespace {

struct SplitPath {
  std::vector<std::string> elements;  // each element percent-decoded on its own
  bool trailingSlash = false;
};

// Splits a canonical escaped path ("/a/b%2Fc/") into decoded elements.
SplitPath splitCanonical(std::string_view canonical) {
  SplitPath out;
  // The root has no elements and counts as having a trailing slash, which is how the pattern "/"
  // is stored too, so the two match exactly.
  if (canonical.empty() || canonical == "/") {
    out.trailingSlash = true;
    return out;
  }
  out.trailingSlash = canonical.back() == '/';
  std::string_view rest = canonical.substr(1);
  if (out.trailingSlash) rest.remove_suffix(1);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    std::string decoded;
    // An element that can't be decoded is kept as written. "/a/b%2Fc/" gives "a" and "b/c" with
    // trailingSlash set.
    if (!http::unescape(elem, decoded)) decoded.assign(elem);
    out.elements.push_back(std::move(decoded));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Answers 301. Only GET gets the short HTML body; HEAD gets its Content-Type without it, and other
// methods get just the Location.
void redirect(http::Reply& w, const http::Request& r, const std::string& location) {
  w.header().set("Location", location);
  bool get = r.method == "GET";
  if (get || r.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  if (get) w.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

std::string withQuery(std::string target, const http::Request& r) {
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  return target;
}

}  // namespace

void Router::handle(std::string pattern, http::Handler h) {
  Route route;
  route.subtree = !pattern.empty() && pattern.back() == '/';
  std::string_view rest = pattern;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    // Empty elements are dropped, so "/content/" is stored as the single element "content" with
    // subtree set, and "/" as no elements.
    if (slash != 0) route.elements.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Moved only after the loop, because rest is a view into pattern.
  route.pattern = std::move(pattern);
  route.handler = std::move(h);
  routes_.push_back(std::move(route));
}

// An exact hit returns at once; otherwise the subtree with the most elements wins. For
// "/content/a", the pattern "/content/" (one element) beats "/" (none). Between equal patterns the
// one registered first wins.
const Router::Route* Router::match(const std::vector<std::string>& elements, bool trailingSlash,
                                   bool* exact) const {
  const Route* best = nullptr;
  *exact = false;
  for (const Route& route : routes_) {
    const auto& pe = route.elements;
    if (!route.subtree) {
      if (!trailingSlash && pe == elements) {
        *exact = true;
        return &route;
      }
      continue;
    }
    // The size test must come first: it keeps std::equal from reading past the end of elements.
    if (pe.size() > elements.size() || !std::equal(pe.begin(), pe.end(), elements.begin())) continue;
    bool isRoot = pe.size() == elements.size();
    if (isRoot && !trailingSlash) continue;  // "/content" is not under "/content/"
    if (isRoot) {
      *exact = true;
      return &route;
    }
    if (!best || pe.size() > best->elements.size()) best = &route;
  }
  return best;
}

bool Router::isSubtreeRoot(const std::vector<std::string>& elements) const {
  return std::any_of(routes_.begin(), routes_.end(),
                     [&](const Route& r) { return r.subtree && r.elements == elements; });
}

void Router::operator()(http::Reply& w, http::Request& r) const {
  if (r.target == "*") {
    if (r.versionMajor > 1 || (r.versionMajor == 1 && r.versionMinor >= 1)) {
      w.header().set("Connection", "close");
    }
    w.writeHeader(400);
    return;
  }
  std::string escaped = r.rawPath.empty() ? http::escapePath(r.path) : r.rawPath;
  std::string canonical = http::canonicalPath(escaped);
  SplitPath split = splitCanonical(canonical);
  bool exact = false;
  const Route* route = match(split.elements, split.trailingSlash, &exact);

  // With "/content/" registered and no "/content", a request for "/content" is sent to
  // "/content/". This comes before the canonical check so that a path needing both corrections
  // gets a single redirect.
  if (!exact && !split.trailingSlash && isSubtreeRoot(split.elements)) {
    std::string cleaned = http::canonicalPath(r.path);
    if (cleaned.back() != '/') cleaned += '/';
    redirect(w, r, withQuery(http::escapePath(cleaned), r));
    return;
  }
  // Comes before the 404, so a path in non-canonical form is redirected even if no route takes it.
  if (canonical != escaped) {
    redirect(w, r, withQuery(canonical, r));
    return;
  }
  if (!route) {
    writeNotFound(w);
    return;
  }
  route->handler(w, r);
}

}  // namespace tavin
