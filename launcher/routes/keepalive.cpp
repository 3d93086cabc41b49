/*
 * Gives a start page without a ping of its own a script that pings for it. pagePings searches the
 * page and then its same-origin scripts, found through srcOf and sameOriginName and read through
 * the caller's callback; withKeepAlive inserts the tag, and handleKeepAlive serves the script the
 * tag names. That script runs in two places, in the page and again as the worker the page starts,
 * and tells them apart by whether `document` exists.
 */
#include "routes/keepalive.h"

#include <algorithm>
#include <cctype>

#include "base/paths.h"
#include "base/settings.h"
#include "base/text.h"

namespace tavin {
namespace {

// The page's own scripts are read only this far; a start page names a handful.
constexpr int kScriptLimit = 32;

// The address is written out here and again in the script's Worker call, so both must change
// together with kKeepAlivePath.
constexpr std::string_view kTag = "<script src=\"/__keepalive.js\" async></script>\n";

// A start beyond the end is clamped to the end, so callers may step past a match without checking
// the length.
size_t findNoCase(std::string_view text, std::string_view what, size_t from = 0) {
  const auto* it = std::search(text.begin() + std::min(from, text.size()), text.end(), what.begin(),
                               what.end(), [](char a, char b) { return lowerASCII(a) == lowerASCII(b); });
  return it == text.end() ? std::string_view::npos : size_t(it - text.begin());
}

// The value of the src attribute inside one tag's text (between "<script" and ">"), if any.
std::optional<std::string_view> srcOf(std::string_view tag) {
  // Goes on to the next "src" when one is not the attribute itself: in data-src="a.js" src="b.js"
  // the first follows a "-" and is passed over, and the result is b.js.
  for (size_t at = findNoCase(tag, "src"); at != std::string_view::npos;
       at = findNoCase(tag, "src", at + 3)) {
    // "src" must be a whole attribute name: after white space, before "=".
    if (at == 0 || !std::isspace(static_cast<unsigned char>(tag[at - 1]))) continue;
    size_t i = at + 3;
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
    // This passes over "srcset", where another letter follows instead of "=".
    if (i == tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
    if (i == tag.size()) return std::nullopt;
    if (tag[i] == '"' || tag[i] == '\'') {
      // The value ends at the same kind of quote that opened it, so the other kind may appear
      // inside.
      const size_t end = tag.find(tag[i], i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      return tag.substr(i + 1, end - i - 1);
    }
    size_t end = i;
    while (end < tag.size() && !std::isspace(static_cast<unsigned char>(tag[end]))) ++end;
    return tag.substr(i, end - i);
  }
  return std::nullopt;
}

// The name below the web root of a same-origin script address; nothing for another origin or
// scheme ("//cdn/x.js", "https:...", "data:...").
std::optional<std::string> sameOriginName(std::string_view src) {
  // npos is the largest value, so the smaller of the two finds is the first "?" or "#", or the
  // whole text when there is neither: "app.js?v=2#x" becomes "app.js".
  src = src.substr(0, std::min(src.find('?'), src.find('#')));
  if (src.empty() || src.starts_with("//")) return std::nullopt;
  const size_t colon = src.find(':');
  // A ":" before the first "/" marks a scheme. "data:x" has no "/" at all, and npos still compares
  // as later; "js/a:b.js" is kept as a path.
  if (colon != std::string_view::npos && colon < src.find('/')) return std::nullopt;
  std::string name = cleanPath("/" + std::string(src));  // the start page sits at the root
  name.erase(0, 1);
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

// In the page, a window flag stops a second copy from starting again, and fromPage checks
// `fallback` so that repeated worker errors start one timer only. The farewell falls back to a
// keepalive fetch when sendBeacon is absent or declines.
std::string keepAliveScript(int everyMs) {
  std::string js =
      R"js(// Keeps the launcher running while this window is open. The signs of life come from a dedicated
// worker: a hidden or minimised window's timers are throttled (to about once a minute after a few
// minutes), a worker's keep their pace.
"use strict";
(() => {
  const EVERY_MS = @EVERY@;
  const alive = () => fetch("/__alive", { cache: "no-store" }).catch(() => {});
  if (typeof document === "undefined") {
    alive();
    setInterval(alive, EVERY_MS);
    return;
  }
  if (window.__launcherKeepAlive) return;
  window.__launcherKeepAlive = true;
  let fallback = null;
  const fromPage = () => {
    if (fallback !== null) return;
    alive();
    fallback = setInterval(alive, EVERY_MS);
  };
  const start = () => {
    try {
      const worker = new Worker("/__keepalive.js");
      worker.onerror = fromPage;
    } catch (err) {
      fromPage();
    }
  };
  if (document.readyState === "complete") start();
  else addEventListener("load", start, { once: true });
  addEventListener("pagehide", () => {
    if (navigator.sendBeacon && navigator.sendBeacon("/__bye")) return;
    fetch("/__bye", { method: "POST", keepalive: true }).catch(() => {});
  });
})();
)js";
  // The 7 below is the length of "@EVERY@". The placeholder must stay in the script text: if it is
  // not found, replace() throws.
  const size_t at = js.find("@EVERY@");
  js.replace(at, 7, std::to_string(everyMs));
  return js;
}

// The page's own text is searched first, which also covers inline scripts and may save reading
// files.
bool pagePings(std::string_view page, const WebFileReader& readFile) {
  if (page.find("__alive") != std::string_view::npos) return true;
  int scripts = 0;
  for (size_t at = findNoCase(page, "<script"); at != std::string_view::npos && scripts < kScriptLimit;
       at = findNoCase(page, "<script", at + 7)) {
    const size_t end = page.find('>', at);
    if (end == std::string_view::npos) break;
    const auto src = srcOf(page.substr(at + 7, end - at - 7));
    const auto name = src ? sameOriginName(*src) : std::nullopt;
    if (!name) continue;
    // Only scripts with a same-origin name count towards kScriptLimit; inline and foreign ones use
    // up nothing. A script that cannot be read counts but does not end the search.
    ++scripts;
    const auto script = readFile(*name);
    if (script && script->find("__alive") != std::string::npos) return true;
  }
  return false;
}

std::string withKeepAlive(std::string_view page) {
  // Searching without the ">" also finds "</HEAD >" and, below, a "<body" with attributes.
  size_t at = findNoCase(page, "</head");
  if (at == std::string_view::npos) at = findNoCase(page, "<body");
  if (at == std::string_view::npos) at = page.size();
  std::string out;
  out.reserve(page.size() + kTag.size());
  out.append(page.substr(0, at)).append(kTag).append(page.substr(at));
  return out;
}

void handleKeepAlive(http::Reply& w, http::Request& r) {
  // A ping well inside the idle limit (a quarter of it), scaled like the watchdog in test builds.
  const int divisor = settings::lifetimeDivisor > 0 ? settings::lifetimeDivisor : 1;
  const std::string body = keepAliveScript(10000 / divisor);
  w.header().set("Content-Type", "text/javascript; charset=utf-8");
  w.header().set("Cache-Control", "no-cache");
  // Set for HEAD as well, which reports the length a GET would deliver but gets no body.
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(200);
  if (r.method != "HEAD") w.write(body);
}

}  // namespace tavin
