#include "updater/update_site.h"

#include <curl/curl.h>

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

std::string manifestURL(std::string_view origin) {
  return std::string(origin) +
         "/updates.json?t=" + std::to_string(static_cast<long long>(std::time(nullptr)));
}

siteReply fetchFromSite(http::Client& client, const std::string& url, http::ReplySink& sink) {
  const http::GetResult got = client.get(url, sink, updateSiteOptions());
  siteReply out;
  out.replied = got.replied;
  out.code = got.code;
  out.detail = got.detail;
  out.libraryMissing = got.libraryMissing;
  out.redirect = got.redirect;
  if (got.code != CURLE_OK) {
    std::string why =
        got.libraryMissing ? "the network library couldn't be loaded: " + got.detail : got.detail;
    if (got.code == CURLE_UNSUPPORTED_PROTOCOL) {
      why = got.redirect.empty() ? "the address is not https"
                                 : "redirected to " + got.redirect + ", which is not https";
    }
    out.error = UpdateError::network(got.code, got.osErrno, "Get \"" + url + "\": " + why);
  }
  return out;
}

}  // namespace tavin
