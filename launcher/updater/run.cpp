#include "updater/run.h"

#include <sys/stat.h>

#include <mutex>

#include "http/client.h"
#include "paths.h"
#include "settings.h"
#include "state.h"
#include "text.h"
#include "updater/build_info.h"
#include "updater/install.h"
#include "updater/manifest.h"
#include "updater/manifest_signature.h"
#include "updater/messages.h"
#include "updater/progress.h"
#include "updater/staging.h"
#include "updater/trial.h"
#include "updater/update_site.h"

// The update run, top to bottom: the manifest (and its signature), this app's platform entry, the
// staging of every file into web.new, the checks of the staged build, and the install.

namespace tavin {
namespace {

// The manifest reply, decoded as it arrives; the transfer ends once the first value is complete.
// When the manifest is to be verified, its bytes are kept whole instead (the signature covers all
// of them) and decoded afterwards. Either way at most kManifestLimit bytes are taken.
class ManifestSink : public http::ReplySink {
 public:
  explicit ManifestSink(bool keep) : keep_(keep) {}
  ManifestDecoder decoder;
  std::string bytes;      // the whole body, when kept
  bool tooLarge = false;  // the body went past kManifestLimit

  bool begin(int) override { return true; }
  bool body(const char* data, size_t size) override {
    received_ += int64_t(size);
    if (received_ > kManifestLimit) {
      tooLarge = true;
      return false;
    }
    if (keep_) {
      bytes.append(data, size);
      return true;
    }
    return decoder.feed(std::string_view(data, size));
  }

 private:
  bool keep_;
  int64_t received_ = 0;
};

// A small reply kept whole (the manifest's signatures); more than `limit` bytes fail it.
class SmallBodySink : public http::ReplySink {
 public:
  explicit SmallBodySink(size_t limit) : limit_(limit) {}
  int status = 0;
  std::string bytes;
  bool tooLarge = false;

  bool begin(int s) override {
    status = s;
    return true;
  }
  bool body(const char* data, size_t size) override {
    if (bytes.size() + size > limit_) {
      tooLarge = true;
      return false;
    }
    bytes.append(data, size);
    return true;
  }

 private:
  size_t limit_;
};

// Limit of updates.json.sig: a signature line is 88 characters, so this leaves room for many keys.
constexpr size_t kSignaturesLimit = 64 << 10;

using Kind = updateFailure::Kind;

// The manifest from the site; with `verify`, only when a signature under one of `keys` covers it.
std::optional<updateManifest> readManifest(http::Client& client, bool verify,
                                           const std::vector<ed25519Key>& keys, updateFailure* failed) {
  ManifestSink manifestReply(verify);
  const std::string url = manifestURL(settings::siteURL);
  const siteReply got = fetchFromSite(client, url, manifestReply);
  *failed = updateFailure{Kind::unreadable};
  if (!got.replied) {
    *failed = updateFailure{Kind::unreachable};
    return std::nullopt;
  }
  if (manifestReply.tooLarge) return std::nullopt;
  if (!verify) return manifestReply.decoder.finish();
  if (got.code != 0) return std::nullopt;
  SmallBodySink signatures(kSignaturesLimit);
  // The signatures are asked for with the manifest's own query.
  const std::string sigURL = std::string(settings::siteURL) + "/updates.json.sig" + url.substr(url.find('?'));
  const siteReply sig = fetchFromSite(client, sigURL, signatures);
  if (sig.code != 0 || signatures.status != 200 ||
      !manifestSigned(manifestReply.bytes, signatures.bytes, keys)) {
    *failed = updateFailure{Kind::unverified};
    return std::nullopt;
  }
  return decodeManifest(manifestReply.bytes);
}

// The staged build must be this app's offered build, with its start page: without it the build
// would never be in force, yet it would replace the one that is.
std::optional<updateFailure> checkStaged(const std::string& staging, int64_t offered) {
  const buildInfo staged = readBuildInfo(joinPath(staging, "build.json"));
  if (staged.Build != offered || staged.App != settings::appID) return updateFailure{Kind::mismatch};
  struct stat st;
  if (::stat(joinPath(staging, "index.html").c_str(), &st) != 0) return updateFailure{Kind::incomplete};
  return std::nullopt;
}

updateResult failure(const updateFailure& f) {
  return {0, updateMessage(f)};
}

// `verify`: the manifest counts only with a signature under one of `keys` (possibly none usable).
updateResult runUpdate(bool verify, const std::vector<ed25519Key>& keys) {
  http::Client client;
  updateFailure failed;
  const std::optional<updateManifest> manifest = readManifest(client, verify, keys, &failed);
  if (!manifest) return failure(failed);

  const auto app = manifest->find(std::string(settings::appID));
  const platformEntry* platform = nullptr;
  if (app != manifest->end()) {
    // "win" is the update format's name for the desktop platform entry; every launcher reads it.
    if (const auto p = app->second.Platforms.find("win"); p != app->second.Platforms.end())
      platform = &p->second;
  }
  if (!platform || platform->Base.empty() || platform->Base[0] != '/') return failure({Kind::unavailable});
  const int64_t offered = app->second.Build;
  if (activeBuild().Build >= offered) return {activeBuild().Build, std::nullopt};
  // The build set aside after starts that never showed its page is not brought back by a run.
  if (readBuildInfo(joinPath(dataDir, "web.bad", "build.json")).Build == offered) {
    return failure({Kind::setAside});
  }

  const std::string staging = joinPath(dataDir, "web.new");
  removeAll(staging);
  std::string failedDir;
  if (const int err = makeDirectories(staging, 0755, failedDir)) {
    return failure({Kind::fileSystem, "", 0, UpdateError::pathError("mkdir", failedDir, err)});
  }
  updateProgress.download(int64_t(platform->Files.size()), publishedTotal(*platform));
  auto staged = stageBuild(client, std::string(settings::siteURL), *platform, staging);
  if (!staged) {
    updateProgress.install();
    staged = checkStaged(staging, offered);
  }
  if (staged) {
    removeAll(staging);
    return failure(*staged);
  }
  // The record comes first: a kill before the swap leaves it naming a build not in force, which the
  // next start drops.
  beginTrial(offered);
  if (auto installed = installBuild(staging, offered)) {
    cancelTrial();
    return failure(*installed);
  }
  dropSetAside();
  return {offered, std::nullopt};
}

// Marks the run in the progress record for as long as it holds activityMu, on every way out.
struct ProgressScope {
  ProgressScope() { updateProgress.start(); }
  ~ProgressScope() { updateProgress.end(); }
};

}  // namespace

updateResult update() {
  return update(settings::updateKeys);
}

updateResult update(std::string_view updateKeys) {
  // Any text in the setting turns checking on, even when no key in it can be read: fail closed.
  const bool verify = updateKeys.find_first_not_of(" \t,") != std::string_view::npos;
  const std::vector<ed25519Key> keys = parseUpdateKeys(updateKeys);
  std::lock_guard<std::mutex> lock(activityMu);
  const bool seenBefore = seen;
  updateResult result;
  {
    ProgressScope running;
    result = runUpdate(verify, keys);
  }
  // A long run must not look like silence to the watchdog waiting behind it.
  if (seenBefore) lastSeen = Instant::now();
  return result;
}

}  // namespace tavin
