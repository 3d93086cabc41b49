#include "updater/run.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/event_log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/text.h"
#include "http/client.h"
#include "updater/background.h"
#include "updater/build_info.h"
#include "updater/data_folder.h"
#include "updater/file_names.h"
#include "updater/install.h"
#include "updater/manifest.h"
#include "updater/manifest_signature.h"
#include "updater/messages.h"
#include "updater/progress.h"
#include "updater/release_choice.h"
#include "updater/release_state.h"
#include "updater/staging.h"
#include "updater/trial.h"
#include "updater/update_site.h"

// The update run, top to bottom: the manifest (and its signature), this app's platform entry, the
// staging of every file into web.new, the checks of the staged build, and the install.

namespace tavin {
namespace {

// The manifest reply, decoded as it arrives; the transfer ends once the first value is complete.
// When the manifest is to be verified, its bytes are kept whole instead (the signature covers all
// of them) and decoded afterwards. Either way at most kManifestLimit bytes are taken. `explain`:
// see readManifest.
class ManifestSink : public http::ReplySink {
 public:
  ManifestSink(bool keep, bool explain) : keep_(keep), explain_(explain) {}
  ManifestDecoder decoder;
  int status = 0;
  std::string bytes;      // the body, when kept
  bool tooLarge = false;  // the body went past kManifestLimit

  bool begin(int s) override {
    status = s;
    return true;
  }
  bool decoded() const { return decoded_; }
  bool body(const char* data, size_t size) override {
    if (decoded_) {  // only when explaining: the verdict is in, keep a little more to describe it
      if (bytes.size() >= kExplainLimit) return false;
      bytes.append(data, std::min(size, kExplainLimit - bytes.size()));
      return true;
    }
    received_ += int64_t(size);
    if (received_ > kManifestLimit) {
      tooLarge = true;
      return false;
    }
    if (keep_ || explain_) bytes.append(data, size);
    if (keep_) return true;
    if (!decoder.feed(std::string_view(data, size))) {
      decoded_ = true;
      return explain_;
    }
    return true;
  }

 private:
  bool keep_, explain_;
  bool decoded_ = false;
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

// The user hears of "an unexpected file name"; support reads which names and why.
void logRefusedNames(const platformEntry& platform) {
  std::vector<std::string> names;
  for (const fileEntry& f : platform.Files) names.push_back(f.Name);
  if (const auto refused = refusedBuildNames(names); !refused.empty())
    logEvent("update refused: " + refusedNamesMessage(refused));
}

updateResult failure(const updateFailure& f) {
  return {0, updateMessage(f)};
}

// `verify`: the manifest counts only with a signature under one of `keys` (possibly none usable).
updateResult runUpdate(bool verify, const std::vector<ed25519Key>& keys) {
  // With background updates, the background check waits while the run goes on, and its web.next
  // is the run's to install or to finish.
  const BackgroundPause background;
  // Bytes the background wrote of its file in flight while the run waited for it are not the run's.
  if (background.holding()) updateProgress.start();
  http::Client client;
  const manifestReading read = readManifest(client, settings::siteURL, verify, keys);
  if (!read.manifest) return failure(read.failed);
  const updateManifest& manifest = *read.manifest;

  const auto app = manifest.find(std::string(settings::appID));
  if (app == manifest.end()) return failure(updateFailure::unavailable());
  const releaseChoice choice = chooseRelease(app->second, verify, int64_t(std::time(nullptr)));
  if (choice.failed) return failure(*choice.failed);
  const platformEntry* platform = releasePlatform(choice.release.Platforms);
  if (!platform) return failure(updateFailure::unavailable());
  const int64_t offered = choice.release.Build;
  // The offer is recorded once the run ends, after the exchange's own renames.
  struct RecordOnReturn {
    releaseRecord record = readReleaseRecord();
    ~RecordOnReturn() { writeReleaseRecord(record); }
  } kept;
  releaseRecord& record = kept.record;
  record.channel = choice.channel;
  record.offered = {offered, choice.release.Version, choice.release.Notes};
  record.minimumBuild = choice.release.MinimumBuild;
  if (activeBuild().Build >= offered) return {activeBuild().Build, std::nullopt};
  if (auto tooOld = launcherFits(choice.release)) return failure(*tooOld);
  // The build set aside after starts that never showed its page is not brought back by a run.
  if (readBuildInfo(dataFolder::path(dataFolder::kBad, "build.json")).Build == offered) {
    return failure(updateFailure::setAside());
  }

  // A build the background downloaded is installed as it is, and one it began is finished in
  // web.next keeping its checked files; otherwise the run stages into web.new.
  const bool fromBackground = background.staged();
  const std::string staging = dataFolder::path(fromBackground ? dataFolder::kNext : dataFolder::kStaging);
  std::optional<updateFailure> staged;
  if (fromBackground) {
    if (!background.readyFor(offered)) {
      removeReadyRecord();
      staged = stageResuming(client, *platform, staging, true);
    }
  } else {
    removeAll(staging);
    std::string failedDir;
    if (const int err = makeDirectories(staging, 0755, failedDir)) {
      return failure(updateFailure::fileSystem("", UpdateError::pathError("mkdir", failedDir, err)));
    }
    updateProgress.download(int64_t(platform->Files.size()), publishedTotal(*platform));
    staged = stageBuild(client, std::string(settings::siteURL), *platform, staging);
  }
  if (!staged) {
    updateProgress.install();
    staged = checkStaged(staging, settings::appID, offered);
  }
  if (staged) {
    // web.next keeps its checked files for the next try, unless it is not the build listed.
    if (!fromBackground || staged->kind == updateFailure::Kind::mismatch ||
        staged->kind == updateFailure::Kind::incomplete) {
      removeAll(staging);
    }
    if (fromBackground) removeReadyRecord();
    if (staged->kind == updateFailure::Kind::unexpectedName) logRefusedNames(*platform);
    return failure(*staged);
  }
  // The record comes first: a kill before the swap leaves it naming a build not in force, which the
  // next start drops.
  beginTrial(offered);
  auto installed = installBuild(staging, offered);
  if (fromBackground) removeReadyRecord();
  if (installed) {
    cancelTrial();
    return failure(*installed);
  }
  dropSetAside();
  record.installed = record.offered;
  return {offered, std::nullopt};
}

// Marks the run in the progress record for as long as it holds activityMu, on every way out.
struct ProgressScope {
  ProgressScope() { updateProgress.start(); }
  ~ProgressScope() { updateProgress.end(); }
};

}  // namespace

manifestReading readManifest(http::Client& client, std::string_view siteURL, bool verify,
                             const std::vector<ed25519Key>& keys, bool explain,
                             const siteValidator* ifChanged) {
  manifestReading r;
  ManifestSink sink(verify, explain);
  const std::string url = manifestURL(siteURL);
  const bool conditional = ifChanged && !ifChanged->empty();
  r.reply = fetchFromSite(client, url, sink, conditional ? ifChanged : nullptr);
  if (conditional && r.reply.replied && sink.status == 304) {
    r.status = 304;
    r.unchanged = true;
    return r;
  }
  r.status = sink.status;
  r.tooLarge = sink.tooLarge;
  r.decoded = sink.decoded();
  r.failed = updateFailure::unreadable();
  if (!r.reply.replied) {
    r.failed = updateFailure::unreachable();
  } else if (sink.tooLarge) {
  } else if (!verify) {
    r.manifest = sink.decoder.finish();
  } else if (r.reply.complete()) {
    SmallBodySink signatures(kSignaturesLimit);
    const std::string sigURL = std::string(siteURL) + "/updates.json.sig" + url.substr(url.find('?'));
    r.signatureFetched = true;
    r.signatureReply = fetchFromSite(client, sigURL, signatures);
    r.signatureStatus = signatures.status;
    r.signatures = std::move(signatures.bytes);
    if (!r.signatureReply.complete() || signatures.status != 200 ||
        !manifestSigned(sink.bytes, r.signatures, keys)) {
      r.failed = updateFailure::unverified();
    } else {
      r.manifest = decodeManifest(sink.bytes);
    }
  }
  r.body = std::move(sink.bytes);
  return r;
}

const platformEntry* offeredPlatform(const updateManifest& manifest, std::string_view app) {
  const auto entry = manifest.find(std::string(app));
  if (entry == manifest.end()) return nullptr;
  return releasePlatform(entry->second.Platforms);
}

const platformEntry* releasePlatform(const std::map<std::string, platformEntry>& platforms) {
  const auto p = platforms.find("win");
  if (p == platforms.end() || p->second.Base.empty() || p->second.Base[0] != '/') return nullptr;
  return &p->second;
}

std::optional<updateFailure> checkStaged(const std::string& staging, std::string_view app, int64_t offered) {
  const buildInfo staged = readBuildInfo(joinPath(staging, "build.json"));
  if (staged.Build != offered || staged.App != app) return updateFailure::mismatch();
  struct stat st;
  if (::stat(joinPath(staging, "index.html").c_str(), &st) != 0) return updateFailure::incomplete();
  return std::nullopt;
}

namespace {

void logRun(int64_t from, const updateResult& result, const progressReport& figures,
            std::chrono::steady_clock::duration took) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", std::chrono::duration<double>(took).count());
  std::string line = "update run: build " + std::to_string(from);
  if (result.error) {
    line += ", failed: " + *result.error;
  } else if (result.build == from) {
    line += ", already the newest";
  } else {
    line += " to " + std::to_string(result.build) + ", installed";
  }
  line += " (" + std::to_string(figures.filesDone) + " of " + std::to_string(figures.files) + " files, " +
          std::to_string(figures.bytes) + " bytes written, " + seconds + ")";
  logEvent(line);
}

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
  const int64_t from = activeBuild().Build;
  const auto began = std::chrono::steady_clock::now();
  updateResult result;
  progressReport figures;
  {
    ProgressScope running;
    result = runUpdate(verify, keys);
    figures = updateProgress.read();
  }
  logRun(from, result, figures, std::chrono::steady_clock::now() - began);
  // A long run must not look like silence to the watchdog waiting behind it.
  if (seenBefore) lastSeen = Instant::now();
  return result;
}

}  // namespace tavin
