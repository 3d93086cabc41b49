// How the launcher talks to the update site: the client settings of every request (the manifest
// and each file) and the manifest's address. Shared by the update run and the publisher's site
// check, so the check sees a site exactly as launchers do.
#pragma once

#include <string>
#include <string_view>

#include "http/client.h"

namespace tavin {

// One overall limit per request (settings::updateRequestLimit, 600 s), https only (the address and
// every redirect; at most 10 redirects), gzip offered and decoded, proxies from the environment, the server
// verified against the system's trust store (and the test build's CA).
http::GetOptions updateSiteOptions();

// The manifest's address on the site `origin` (no trailing "/"): "<origin>/updates.json?t=<now>",
// the current Unix time in whole seconds keeping caches on the way out of it.
std::string manifestURL(std::string_view origin);

}  // namespace tavin
