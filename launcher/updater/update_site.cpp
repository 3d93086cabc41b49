#include "updater/update_site.h"

#include <ctime>

#include "settings.h"

namespace tavin {

http::GetOptions updateSiteOptions() {
  http::GetOptions options;
  options.timeout = settings::updateRequestLimit;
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

}  // namespace tavin
