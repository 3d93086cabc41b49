// The update run: fetches the update manifest from the update site, downloads a newer build into
// web.new while hashing every file, checks it, and exchanges it into dataDir/web through web.old.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavin {

struct updateResult {
  int64_t build = 0;                 // the build installed or in force; 0 on failure
  std::optional<std::string> error;  // the message for the user
};

// The manifest body read at most (the space a download leaves free is staging's kFreeSpaceFloor).
inline constexpr int64_t kManifestLimit = int64_t{8} << 20;

// One update run; holds activityMu from start to end. The manifest counts only with a signature
// under one of the build's TAVIN_UPDATE_KEYS when that setting is not empty; the overload takes the
// key list (same form) instead of the setting.
updateResult update();
updateResult update(std::string_view updateKeys);

}  // namespace tavin
