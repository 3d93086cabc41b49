#include "updater/trial.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/event_log.h"
#include "base/fd_io.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/text.h"
#include "updater/build_info.h"
#include "updater/data_folder.h"
#include "updater/install.h"

namespace tavin {
namespace {

// The record is small; anything longer is not one.
constexpr size_t kRecordLimit = 4096;

// Guards the record file and the state below against the run and the signs of life at once.
std::mutex trialMu;
std::atomic<bool> recordOpen{false};     // a record of this process's build in force exists
std::atomic<int64_t> trialBuild{0};      // the build the record names
std::atomic<bool> pageServed{false};     // that build's start page was served since
std::atomic<bool> windowCounted{false};  // this process's window of that build counted as a start
std::atomic<int64_t> servedAt{0};        // when the page was first served (steady clock, ns)
std::atomic<int64_t> setAsideNow{0};     // the build in web.bad
std::optional<trialRecord> beforeRun;    // the record a run replaced, put back when the run fails

using dataFolder::kBad;
using dataFolder::kPrev;
using dataFolder::kTrial;
using dataFolder::kWeb;

std::string inData(std::string_view entry) {
  return dataFolder::path(entry);
}

// The record's temporary file, renamed into place once written.
std::string trialTemp() {
  return inData(kTrial) + ".tmp";
}

int64_t buildIn(const std::string& dir) {
  return readBuildInfo(joinPath(dir, "build.json")).Build;
}

void removeRecord() {
  ::unlink(inData(kTrial).c_str());
  recordOpen = false;
}

// Steps 3 and 4 of a set-aside: web.bad already holds the build on trial.
void finishSetAside() {
  const std::string web = inData(kWeb);
  const std::string prev = inData(kPrev);
  if (!validInstall(web)) {
    removeAll(web);
    if (validInstall(prev)) std::rename(prev.c_str(), web.c_str());
  }
  removeRecord();
}

void setAside(const trialRecord& record) {
  const std::string bad = inData(kBad);
  removeAll(bad);
  // When web cannot be moved the record stays, and the next start tries again.
  if (std::rename(inData(kWeb).c_str(), bad.c_str()) != 0) {
    logEvent("set-aside of build " + std::to_string(record.build) +
             " failed: rename web: " + errorText(errno));
    return;
  }
  finishSetAside();
  logEvent("set aside build " + std::to_string(record.build) + " after " + std::to_string(record.starts) +
           " starts without a sign of life from its page; now in force: build " +
           std::to_string(activeBuild().Build));
}

}  // namespace

std::optional<trialRecord> readTrial() {
  const int fd = openRegularFile(inData(kTrial), nullptr);
  if (fd < 0) return std::nullopt;
  std::string text(kRecordLimit + 1, '\0');
  ssize_t n;
  do {
    n = ::read(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0 || size_t(n) > kRecordLimit) return std::nullopt;
  text.resize(size_t(n));
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  const boost::json::object* o = ec ? nullptr : v.if_object();
  if (!o) return std::nullopt;
  const auto* build = o->if_contains("build");
  const auto* starts = o->if_contains("starts");
  if (!build || !starts || !build->is_int64() || !starts->is_int64()) return std::nullopt;
  trialRecord r{build->get_int64(), starts->get_int64()};
  if (r.build <= 0 || r.starts < 0) return std::nullopt;
  return r;
}

bool writeTrial(const trialRecord& record) {
  const std::string path = inData(kTrial);
  const std::string temp = trialTemp();
  const std::string text =
      "{\"build\":" + std::to_string(record.build) + ",\"starts\":" + std::to_string(record.starts) + "}\n";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

void beginTrial(int64_t build) {
  std::lock_guard lock(trialMu);
  beforeRun = readTrial();
  pageServed = false;
  windowCounted = false;
  trialBuild = build;
  recordOpen = writeTrial({build, 0});
}

void cancelTrial() {
  std::lock_guard lock(trialMu);
  if (beforeRun && writeTrial(*beforeRun)) {
    trialBuild = beforeRun->build;
    recordOpen = true;
  } else {
    removeRecord();
  }
  beforeRun.reset();
}

void dropSetAside() {
  removeAll(inData(kBad));
  setAsideNow = 0;
}

void startTrial() {
  std::lock_guard lock(trialMu);
  const std::string bad = inData(kBad);
  ::unlink(trialTemp().c_str());
  // The tests go in this order; two of them end alike.
  // NOLINTNEXTLINE(bugprone-branch-clone)
  if (const std::optional<trialRecord> record = readTrial(); !record) {
    removeRecord();  // an unreadable record counts for nothing
  } else if (buildIn(bad) == record->build) {
    finishSetAside();
  } else if (record->build != activeBuild().Build) {
    removeRecord();  // another build is in force (a newer pack, or the install did not happen)
  } else if (record->starts >= kTrialStarts) {
    setAside(*record);
  } else if (writeTrial({record->build, record->starts + 1})) {
    pageServed = true;  // no page of an older build runs against this process
    windowCounted = true;
    trialBuild = record->build;
    recordOpen = true;
  }
  // A set-aside build leaves once a newer build is in force; a folder without a build is a removal
  // cut short.
  const int64_t badBuild = buildIn(bad);
  if (badBuild == 0 || badBuild < activeBuild().Build) {
    removeAll(bad);
    setAsideNow = 0;
  } else {
    setAsideNow = badBuild;
  }
}

void trialJoin() {
  if (!recordOpen.load()) return;
  std::lock_guard lock(trialMu);
  const std::optional<trialRecord> record = readTrial();
  if (!recordOpen || !record || record->build != trialBuild.load()) return;
  if (record->starts >= kTrialStarts) {
    setAside(*record);
    if (!recordOpen) setAsideNow = record->build;
  } else {
    writeTrial({record->build, record->starts + 1});
  }
}

void trialPageServed(int64_t build) {
  if (!recordOpen.load() || trialBuild.load() != build || pageServed.load()) return;
  servedAt = std::chrono::steady_clock::now().time_since_epoch().count();
  pageServed = true;
}

void trialTick(bool ending) {
  if (!recordOpen.load() || !pageServed.load() || windowCounted.load()) return;
  const auto silence = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kTrialSilence) /
                       (settings::lifetimeDivisor > 0 ? settings::lifetimeDivisor : 1);
  const auto served =
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(servedAt.load()));
  if (!ending && std::chrono::steady_clock::now() - served <= silence) return;
  std::lock_guard lock(trialMu);
  if (!recordOpen || windowCounted) return;
  windowCounted = true;
  const std::optional<trialRecord> record = readTrial();
  if (record && record->build == trialBuild.load()) writeTrial({record->build, record->starts + 1});
}

void trialAlive() {
  if (!recordOpen.load() || !pageServed.load()) return;
  std::lock_guard lock(trialMu);
  if (!recordOpen || !pageServed) return;
  if (::unlink(inData(kTrial).c_str()) == 0 || errno == ENOENT) recordOpen = false;
}

bool trialAliveWaits() {
  return recordOpen.load() && pageServed.load();
}

int64_t setAsideBuild() {
  return setAsideNow.load();
}

}  // namespace tavin
