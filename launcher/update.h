// The update run: fetches the update manifest from the update site, downloads a newer build into
// web.new while hashing every file, checks it, and exchanges it into dataDir/web through web.old.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/reply.h"
#include "http/request.h"

namespace tavin {

struct updateResult {
  int64_t build = 0;                 // the build installed or in force; 0 on failure
  std::optional<std::string> error;  // the message for the user
};

// One update run; holds activityMu from start to end.
updateResult update();

// The handler of "/__update": POST from the launcher's own origin runs update and answers JSON.
http::Handler handleUpdate(std::string baseURL);

}  // namespace tavin
