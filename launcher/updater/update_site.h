// How the launcher talks to the update site: the client settings of every request (the manifest
// and each file) and the manifest's address. Shared by the update run and the publisher's site
// check, so the check sees a site exactly as launchers do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/client.h"
#include "updater/messages.h"

namespace tavin {

// One overall limit per request (settings::updateRequestLimit, 600 s) and an end to a request that
// receives nothing for settings::updateStallLimit (30 s), https only (the address and
// every redirect; at most 10 redirects), gzip offered and decoded, proxies from the environment, the server
// verified against the system's trust store (and the test build's CA).
http::GetOptions updateSiteOptions();

// The manifest's address on the site `origin` (no trailing "/"): "<origin>/updates.json?t=<now>",
// the current Unix time in whole seconds keeping caches on the way out of it.
std::string manifestURL(std::string_view origin);

// What identifies one version of a reply (its ETag and Last-Modified), sent back in a conditional
// request so that an unchanged manifest costs one small reply (304).
struct siteValidator {
  std::string etag;
  std::string lastModified;

  bool empty() const { return etag.empty() && lastModified.empty(); }
};

// How one request to the update site ended: the client's result, and its failure as the run's
// messages take it.
struct siteReply {
  bool replied = false;                     // the head of a final reply arrived
  std::optional<http::GetFailure> failure;  // none when the transfer completed
  UpdateError error;                        // that failure, with the address in its text
  std::string redirect;                     // the address a refused redirect led to
  siteValidator validator;                  // the final reply's

  bool complete() const { return !failure.has_value(); }
};

// GETs `url` with updateSiteOptions into `sink`; with `ifChanged` (not empty), only when the
// reply differs from the one it identifies: otherwise the site answers 304.
siteReply fetchFromSite(http::Client& client, const std::string& url, http::ReplySink& sink,
                        const siteValidator* ifChanged = nullptr);

// How the request for `url` ended, from the client's result (of fetchFromSite, or of a batch run
// with updateSiteOptions).
siteReply siteReplyOf(const std::string& url, const http::GetResult& got);

}  // namespace tavin
