// Staging: every file a build lists, brought into web.new and checked. Each file is written and
// hashed in one pass, from the same bytes at hand (the installed build's file, then the pack's)
// when they match, else from the update site. Nothing here touches web or web.old.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/client.h"
#include "updater/manifest.h"
#include "updater/messages.h"

namespace tavin {

// The space a download leaves free on the data folder's file system, whatever the manifest says.
inline constexpr int64_t kFreeSpaceFloor = int64_t{64} << 20;

// Where the same bytes as a listed file may already be on this computer, in the order tried.
enum class AtHand { installedBuild, appPack };

// Stages every file of `platform` into the folder `staging` (which exists and is empty), fetching
// from `siteURL` + the platform's base + the name. The first failure ends it and is returned; the
// caller removes `staging` then. Reports each file and byte to `updateProgress`.
std::optional<updateFailure> stageBuild(http::Client& client, const std::string& siteURL,
                                        const platformEntry& platform, const std::string& staging);

// The sum of the listed sizes when every entry gives one, else 0.
int64_t publishedTotal(const platformEntry& platform);

}  // namespace tavin
