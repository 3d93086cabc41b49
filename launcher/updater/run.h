// The update run: fetches the update manifest from the update site, downloads a newer build into
// web.new while hashing every file, checks it, and exchanges it into dataDir/web through web.old.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "updater/manifest.h"
#include "updater/manifest_signature.h"
#include "updater/messages.h"
#include "updater/update_site.h"

namespace tavin {

struct updateResult {
  int64_t build = 0;                 // the build installed or in force; 0 on failure
  std::optional<std::string> error;  // the message for the user
};

// The manifest body read at most (the space a download leaves free is staging's kFreeSpaceFloor).
inline constexpr int64_t kManifestLimit = int64_t{8} << 20;

// Limit of updates.json.sig: a signature line is 88 characters, so this leaves room for many keys.
inline constexpr size_t kSignaturesLimit = 64 << 10;

// The steps of a run, one by one, as update() takes them; also run by the publisher's site check,
// so that the check and the launchers judge a site by the same code.

// The manifest as a run reads it from the site `siteURL`: at most kManifestLimit bytes, decoded as
// they arrive (the transfer ends once the first value is complete), or with `verify` kept whole
// and counted only when a line of updates.json.sig, asked for with the manifest's own query,
// verifies them under one of `keys`. `explain` (the site check) also keeps the bytes read and,
// once the decoder is done, reads on to the end of the body (up to kExplainLimit) so that a body
// that is no manifest can be described; it changes no verdict.
inline constexpr size_t kExplainLimit = 1 << 20;
struct manifestReading {
  std::optional<updateManifest> manifest;  // the manifest when the run would go on
  updateFailure failed;                    // otherwise why not (unreachable, unreadable, unverified)
  siteReply reply;                         // the manifest's request
  int status = 0;                          // its status code
  bool tooLarge = false;                   // the body went past kManifestLimit
  bool decoded = false;                    // the decoder had what it needed (a value, or a fault)
  std::string body;                        // the bytes kept (with verify or explain)
  bool signatureFetched = false;           // updates.json.sig was asked for
  siteReply signatureReply;
  int signatureStatus = 0;
  std::string signatures;  // its body, at most kSignaturesLimit bytes
  bool unchanged = false;  // asked with `ifChanged`, the site answered 304: nothing was read
};
// `ifChanged`: a conditional request for the manifest identified by it (see siteValidator).
manifestReading readManifest(http::Client& client, std::string_view siteURL, bool verify,
                             const std::vector<ed25519Key>& keys, bool explain = false,
                             const siteValidator* ifChanged = nullptr);

// The entry of `app` that a run installs from: its "win" platform ("win" is the update format's
// name for the desktop platform entry; every launcher reads it), with a base path that begins
// with "/"; nullptr when there is none.
const platformEntry* offeredPlatform(const updateManifest& manifest, std::string_view app);
// The same rule for the platforms of any build on offer (a channel's, a staged one).
const platformEntry* releasePlatform(const std::map<std::string, platformEntry>& platforms);

// The checks of a staged build before it is installed: its build.json names `app` and `offered`,
// and it has its start page (without it the build would never be in force, yet it would replace
// the one that is).
std::optional<updateFailure> checkStaged(const std::string& staging, std::string_view app, int64_t offered);

// One update run; holds activityMu from start to end. The manifest counts only with a signature
// under one of the build's TAVIN_UPDATE_KEYS when that setting is not empty; the overload takes the
// key list (same form) instead of the setting.
updateResult update();
updateResult update(std::string_view updateKeys);

}  // namespace tavin
