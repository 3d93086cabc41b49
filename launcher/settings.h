// Build settings: fixed when the executable is built, never read from a file, the environment
// or the command line. The test build links a second definition with a few compile-time knobs
// (its own port and update site, a trusted test CA, shorter time limits); the shipped build
// keeps the real values.
#pragma once

#include <chrono>
#include <string_view>

namespace tavin::settings {

extern const std::string_view appID;        // "lumero"
extern const std::string_view appName;      // "Lumero"
extern const std::string_view defaultPort;  // decimal text, "47816"
extern const std::string_view siteURL;      // https origin of the update site, no trailing slash
extern const std::string_view updateKeys;   // Ed25519 keys that sign updates.json; "" for unsigned

// Knobs that only the test build changes.
extern const std::chrono::milliseconds requestHeadLimit;  // 10 s: time to receive a request head
extern const std::chrono::seconds updateRequestLimit;     // 600 s: one update-site request
extern const std::chrono::seconds updateStallLimit;       // 30 s: an update-site request receiving nothing
extern const int lifetimeDivisor;                         // 1: divides the watchdog's intervals
extern const std::string_view extraCAFile;                // empty: extra CA trusted for the update site

}  // namespace tavin::settings
