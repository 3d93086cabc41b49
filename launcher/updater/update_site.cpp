/*
 * Builds the settings each request to the update site runs with, sends one GET with them, and
 * turns the client's result into a siteReply whose error text names the address. fetchFromSite
 * hands its result to siteReplyOf, which can also be called alone for a result obtained elsewhere.
 * No state is kept between calls.
 */
#include "updater/update_site.h"

#include <ctime>

#include "base/settings.h"

namespace tavin {

http::GetOptions updateSiteOptions() {
  http::GetOptions options;
  options.timeout = settings::updateRequestLimit;
  // A site that accepts and then sends nothing is not waited for the whole limit.
  options.stallLimit = settings::updateStallLimit;
  // Every request and redirect stays on https; any other scheme fails the request.
  options.protocols = "https";
  options.acceptEncoding = "gzip";
  options.extraCAFile = settings::extraCAFile;
  options.bufferSize = 128L * 1024;
  return options;
}

// Two calls within the same second give the same address, since the query changes only once a
// second.
std::string manifestURL(std::string_view origin) {
  return std::string(origin) +
         "/updates.json?t=" + std::to_string(static_cast<long long>(std::time(nullptr)));
}

siteReply fetchFromSite(http::Client& client, const std::string& url, http::ReplySink& sink,
                        const siteValidator* ifChanged) {
  http::GetOptions options = updateSiteOptions();
  // Without a validator both condition fields keep their defaults.
  if (ifChanged) {
    options.ifNoneMatch = ifChanged->etag;
    options.ifModifiedSince = ifChanged->lastModified;
  }
  return siteReplyOf(url, client.get(url, sink, options));
}

siteReply siteReplyOf(const std::string& url, const http::GetResult& got) {
  siteReply out;
  out.replied = got.replied;
  out.failure = got.failure;
  out.redirect = got.redirect;
  out.validator = {got.etag, got.lastModified};
  // Without a failure out.error keeps its default value, so complete() is what tells success.
  if (const auto& failed = got.failure) {
    using Kind = http::GetFailure::Kind;
    std::string why = failed->kind == Kind::libraryMissing
                          ? "the network library couldn't be loaded: " + failed->detail
                          : failed->detail;
    // The refusal replaces the client's own detail; an empty redirect means the first address was
    // the one refused.
    if (failed->kind == Kind::refusedScheme) {
      why = got.redirect.empty() ? "the address is not https"
                                 : "redirected to " + got.redirect + ", which is not https";
    }
    out.error = UpdateError::network(failed->kind, failed->osErrno, "Get \"" + url + "\": " + why);
  }
  return out;
}

}  // namespace tavin
