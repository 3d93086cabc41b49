// Keeping a page alive that does not ping the launcher itself. The launcher serves a ready script
// at "/__keepalive.js" and adds it to the start page when the page has no ping of its own, so an
// app shipped unchanged lives exactly as long as its window. The script comes from the app's own
// origin, so a Content-Security-Policy that allows 'self' scripts allows it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/reply.h"
#include "http/request.h"

namespace tavin {

inline constexpr std::string_view kKeepAlivePath = "/__keepalive.js";

// The script: once the page has loaded, a dedicated worker (whose timers a hidden or minimised
// window does not throttle) sends GET /__alive every `everyMs`; without a worker, the page's own
// timer does. On pagehide it says /__bye.
std::string keepAliveScript(int everyMs);

// The files of the build in force by their name below the web root ("app.js"), whole; nothing
// when there is no such file.
using WebFileReader = std::function<std::optional<std::string>(std::string_view name)>;

// Whether the start page pings by itself: the page, or one of the scripts it names with a
// same-origin <script src>, mentions "__alive". Such a page is served exactly as it is.
bool pagePings(std::string_view page, const WebFileReader& readFile);

// The page with <script src="/__keepalive.js" async></script> added: before its "</head>", else
// before its "<body", else at its end (letter case does not matter).
std::string withKeepAlive(std::string_view page);

// "/__keepalive.js": the script, no-cache, with the ping interval of this build.
void handleKeepAlive(http::Reply& w, http::Request& r);

}  // namespace tavin
