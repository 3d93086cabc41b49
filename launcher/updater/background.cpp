#include "updater/background.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <boost/json.hpp>

#include "base/event_log.h"
#include "base/fd_io.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/sha256.h"
#include "base/state.h"
#include "base/text.h"
#include "updater/build_digests.h"
#include "updater/build_info.h"
#include "updater/data_folder.h"
#include "updater/file_names.h"
#include "updater/install.h"
#include "updater/progress.h"
#include "updater/release_choice.h"
#include "updater/release_state.h"
#include "updater/run.h"
#include "updater/staging.h"
#include "updater/trial.h"
#include "updater/update_site.h"

namespace tavin {
namespace {

// The one writer of web.next at a time: the background check while it runs, or a run that paused
// it. No route takes it; a run takes it under activityMu, the background check never takes
// activityMu.
std::mutex nextMu;
std::atomic<bool> stopAsked{false};
std::atomic<int64_t> readyNow{0};

constexpr size_t kRecordLimit = 256 << 10;

std::optional<boost::json::object> readObject(std::string_view entry) {
  const auto text = readSmallFile(dataFolder::path(entry), kRecordLimit);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::string stringIn(const boost::json::object& o, std::string_view name) {
  const boost::json::value* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

int64_t integerIn(const boost::json::object& o, std::string_view name) {
  const boost::json::value* v = o.if_contains(name);
  return v && v->is_int64() ? v->get_int64() : 0;
}

// manifest.validator: what identifies the manifest the last check settled on, and for which
// channel, build in force and launcher version it did; it counts only while all three are the same
// (a newer launcher may install what an older one could not).
struct keptValidator {
  siteValidator site;
  std::string channel;
  int64_t build = 0;
  std::string launcher;
};

std::optional<keptValidator> readValidator() {
  const auto o = readObject(dataFolder::kValidator);
  if (!o) return std::nullopt;
  keptValidator v{{stringIn(*o, "etag"), stringIn(*o, "lastModified")},
                  stringIn(*o, "channel"),
                  integerIn(*o, "build"),
                  stringIn(*o, "launcher")};
  if (v.site.empty()) return std::nullopt;
  return v;
}

void writeValidator(const keptValidator& v) {
  if (v.site.empty()) return;
  const boost::json::object o{{"build", v.build},
                              {"channel", v.channel},
                              {"etag", v.site.etag},
                              {"lastModified", v.site.lastModified},
                              {"launcher", v.launcher}};
  replaceFile(dataFolder::path(dataFolder::kValidator), boost::json::serialize(o) + "\n");
}

// Whether the file at `path` is the listed file: a regular file of the listed size (when given)
// whose SHA-256 is the listed one.
bool alreadyStaged(const std::string& path, const fileEntry& f) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (f.Size && *f.Size != int64_t(st.st_size)) return false;
  const std::string digest = sha256OfFile(path);
  return !digest.empty() && digest == lowerASCII(f.SHA256);
}

// Removes from `folder` whatever the listing does not hold: files of other names, links, and
// folders that no listed name lies in (a file may not stand where the listing needs a folder).
void pruneUnlisted(const std::string& folder, const platformEntry& platform) {
  std::set<std::string> files, folders;
  for (const fileEntry& f : platform.Files) {
    files.insert(f.Name);
    for (size_t slash = f.Name.find('/'); slash != std::string::npos; slash = f.Name.find('/', slash + 1))
      folders.insert(f.Name.substr(0, slash));
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> unlisted;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(folder).generic_string();
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    const bool keep =
        fs::is_directory(st) ? folders.contains(rel) : fs::is_regular_file(st) && files.contains(rel);
    if (keep) continue;
    unlisted.push_back(it->path());
    if (fs::is_directory(st)) it.disable_recursion_pending();
  }
  for (const fs::path& p : unlisted) removeAll(p.string());
}

void dropReady(const std::string& why) {
  if (readReadyRecord()) logEvent("background update: dropped the ready build: " + why);
  // The record goes first: a kill between the two leaves a folder that is only resumed.
  removeReadyRecord();
  removeAll(dataFolder::path(dataFolder::kNext));
  readyNow = 0;
}

int64_t setAsideNow() {
  return readBuildInfo(dataFolder::path(dataFolder::kBad, "build.json")).Build;
}

// The background thread is the launcher's lowest in CPU and in disk I/O.
void lowerThreadPriority() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, tid, 19);
#ifdef SYS_ioprio_set
  constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
  ::syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift);
#endif
}

}  // namespace

backgroundPolicy backgroundUpdatePolicy() {
  return {settings::backgroundUpdates, settings::backgroundInterval};
}

std::optional<readyRecord> readReadyRecord() {
  const auto o = readObject(dataFolder::kNextReady);
  if (!o) return std::nullopt;
  readyRecord r{stringIn(*o, "app"), integerIn(*o, "build"), stringIn(*o, "channel"), stringIn(*o, "version"),
                stringIn(*o, "notes")};
  if (r.build <= 0 || r.app.empty()) return std::nullopt;
  return r;
}

bool writeReadyRecord(const readyRecord& r) {
  const boost::json::object o{
      {"app", r.app}, {"build", r.build}, {"channel", r.channel}, {"notes", r.notes}, {"version", r.version}};
  return replaceFile(dataFolder::path(dataFolder::kNextReady), boost::json::serialize(o) + "\n");
}

void removeReadyRecord() {
  ::unlink(dataFolder::path(dataFolder::kNextReady).c_str());
  readyNow = 0;
}

bool readyToInstall(const readyRecord& record, std::string_view app, std::string_view channel,
                    int64_t inForce, int64_t setAside) {
  return record.app == app && record.channel == channel && record.build > inForce && record.build != setAside;
}

void installReadyBuild() {
  if (!backgroundUpdatePolicy().on) return;
  ::unlink((dataFolder::path(dataFolder::kNextReady) + ".tmp").c_str());
  const std::optional<readyRecord> record = readReadyRecord();
  readyNow = 0;
  if (!record) return;  // a part of a download stays for the next check to resume
  const std::string next = dataFolder::path(dataFolder::kNext);
  if (!readyToInstall(*record, settings::appID, installChannel(), activeBuild().Build, setAsideNow())) {
    dropReady("build " + std::to_string(record->build) + " is not newer, or not this app's or channel's");
    return;
  }
  if (checkStaged(next, settings::appID, record->build)) {
    dropReady("its folder is not build " + std::to_string(record->build));
    return;
  }
  // As a run: the trial's record first, so a kill before the swap leaves it naming a build not in
  // force (startTrial drops it), and the swap through web.old that recoverInstall repairs.
  beginTrial(record->build);
  // As a run: the build kept before the installed one goes before the swap, and the record of the
  // staged build is kept true across the removal of the names it shared with it.
  keepDigestsAcross(next, [] {
    if (validInstall(dataFolder::path(dataFolder::kWeb))) removeAll(dataFolder::path(dataFolder::kPrev));
  });
  if (auto failed = installBuild(next, record->build)) {
    cancelTrial();
    logEvent("background update: build " + std::to_string(record->build) +
             " not installed at start: " + updateMessage(*failed));
    dropReady("it could not be installed");
    return;
  }
  dropSetAside();
  releaseRecord kept = readReleaseRecord();
  kept.installed = {record->build, record->version, record->notes};
  writeReleaseRecord(kept);
  removeReadyRecord();
  logEvent("background update: installed build " + std::to_string(record->build) + " at start");
}

int64_t readyBuild() {
  return readyNow.load();
}

std::optional<updateFailure> stageResuming(http::Client& client, const platformEntry& platform,
                                           const std::string& folder, bool report,
                                           const std::atomic<bool>* stop, bool* stopped) {
  if (stopped) *stopped = false;
  for (const fileEntry& f : platform.Files) {
    if (!isBuildFilePath(f.Name)) return updateFailure::unexpectedName(f.Name);
  }
  std::string failedDir;
  if (const int err = makeDirectories(folder, 0755, failedDir)) {
    return updateFailure::fileSystem("", UpdateError::pathError("mkdir", failedDir, err));
  }
  pruneUnlisted(folder, platform);
  if (report) updateProgress.download(int64_t(platform.Files.size()), publishedTotal(platform));
  const std::string siteURL(settings::siteURL);
  for (const fileEntry& f : platform.Files) {
    if (stop && stop->load()) {
      if (stopped) *stopped = true;
      return std::nullopt;
    }
    if (report) updateProgress.file(f.Name);
    const std::string path = joinPath(folder, f.Name);
    if (alreadyStaged(path, f)) {
      if (report) updateProgress.wrote(f.Size.value_or(0));
    } else if (auto failed = stageFile(client, siteURL, platform, f, folder, true)) {
      return failed;
    }
    if (report) updateProgress.fileDone();
  }
  return std::nullopt;
}

backgroundOutcome checkInBackground(bool verify, const std::vector<ed25519Key>& keys) {
  std::unique_lock lock(nextMu, std::try_to_lock);
  if (!lock.owns_lock()) return backgroundOutcome::busy;
  const std::string channel = installChannel();
  const int64_t inForce = activeBuild().Build;
  std::optional<keptValidator> kept = readValidator();
  if (kept &&
      (kept->channel != channel || kept->build != inForce || kept->launcher != settings::launcherVersion))
    kept.reset();

  http::Client client;
  const manifestReading read =
      readManifest(client, settings::siteURL, verify, keys, false, kept ? &kept->site : nullptr);
  if (read.unchanged) return backgroundOutcome::unchanged;
  // Until this check settles, the next one reads the whole manifest again.
  ::unlink(dataFolder::path(dataFolder::kValidator).c_str());
  auto failedWith = [](const updateFailure& f) {
    logEvent("background update: " + updateMessage(f));
    return backgroundOutcome::failed;
  };
  if (!read.manifest) return failedWith(read.failed);
  const auto app = read.manifest->find(std::string(settings::appID));
  if (app == read.manifest->end()) return failedWith(updateFailure::unavailable());
  const releaseChoice choice = chooseRelease(app->second, verify, int64_t(std::time(nullptr)));
  if (choice.failed) return failedWith(*choice.failed);
  const platformEntry* platform = releasePlatform(choice.release.Platforms);
  if (!platform) return failedWith(updateFailure::unavailable());
  const int64_t offered = choice.release.Build;
  const keptValidator settled{read.reply.validator, choice.channel, inForce,
                              std::string(settings::launcherVersion)};

  // Nothing to fetch until the manifest changes: the build in force is current, this launcher is
  // too old for the offer, or the offer is the build set aside.
  if (inForce >= offered || launcherFits(choice.release) || setAsideNow() == offered) {
    dropReady("build " + std::to_string(offered) + " is no longer newer, or cannot be installed");
    writeValidator(settled);
    return backgroundOutcome::current;
  }
  const std::string next = dataFolder::path(dataFolder::kNext);
  if (const auto ready = readReadyRecord();
      ready && ready->build == offered && ready->app == settings::appID && ready->channel == choice.channel) {
    readyNow = offered;
    writeValidator(settled);
    return backgroundOutcome::ready;
  }
  removeReadyRecord();
  readyNow = 0;
  bool stopped = false;
  auto failed = stageResuming(client, *platform, next, false, &stopAsked, &stopped);
  if (stopped) return backgroundOutcome::stopped;
  if (!failed) failed = checkStaged(next, settings::appID, offered);
  if (failed) {
    // A folder that is not the build listed is of no use to the next try; files that were checked
    // are kept for it.
    if (failed->kind == updateFailure::Kind::mismatch || failed->kind == updateFailure::Kind::incomplete)
      removeAll(next);
    return failedWith(*failed);
  }
  // Its record, so that the update after it takes its unchanged files unread, as a run's would.
  writeBuildDigests(next, *platform);
  if (!writeReadyRecord({std::string(settings::appID), offered, choice.channel, choice.release.Version,
                         choice.release.Notes})) {
    logEvent("background update: build " + std::to_string(offered) +
             " is downloaded but could not be marked ready");
    return backgroundOutcome::failed;
  }
  readyNow = offered;
  writeValidator(settled);
  logEvent("background update: build " + std::to_string(offered) + " is ready for the next start");
  return backgroundOutcome::ready;
}

void startBackgroundUpdates() {
  const backgroundPolicy policy = backgroundUpdatePolicy();
  if (!policy.on) return;
  std::thread([interval = policy.interval] {
    lowerThreadPriority();
    const std::string_view keyText = settings::updateKeys;
    const bool verify = keyText.find_first_not_of(" \t,") != std::string_view::npos;
    const std::vector<ed25519Key> keys = parseUpdateKeys(keyText);
    while (true) {
      checkInBackground(verify, keys);
      std::this_thread::sleep_for(interval);
    }
  }).detach();
}

BackgroundPause::BackgroundPause() {
  if (!backgroundUpdatePolicy().on) return;
  stopAsked = true;
  nextMu.lock();
  stopAsked = false;
  holding_ = true;
}

BackgroundPause::~BackgroundPause() {
  if (holding_) nextMu.unlock();
}

bool BackgroundPause::staged() const {
  struct stat st;
  return holding_ && ::lstat(dataFolder::path(dataFolder::kNext).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool BackgroundPause::readyFor(int64_t build) const {
  if (!holding_) return false;
  const auto ready = readReadyRecord();
  return ready && ready->build == build && ready->app == settings::appID &&
         ready->channel == installChannel();
}

}  // namespace tavin
