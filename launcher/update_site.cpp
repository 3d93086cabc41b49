/*
 * Sets the transfer options for update requests and builds the manifest's address under an origin.
 */
#include "update_site.h"

#include <ctime>

#include "settings.h"

namespace tavin {

http::GetOptions updateSiteOptions() {
  http::GetOptions options;
  options.timeout = settings::updateRequestLimit;
  options.protocols = "https,http";
  options.acceptEncoding = "gzip";
  options.extraCAFile = settings::extraCAFile;
  options.bufferSize = 128L * 1024;
  return options;
}

std::string manifestURL(std::string_view origin) {
  // The changing seconds make a cache keyed by full URL miss; `origin` carries no trailing slash,
  // since one is added here.
  return std::string(origin) +
         "/updates.json?t=" + std::to_string(static_cast<long long>(std::time(nullptr)));
}

}  // namespace tavin
