#include "updater/install.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/paths.h"
#include "updater/build_info.h"
#include "updater/data_folder.h"

namespace tavin {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void removeAll(const std::string& path) {
  // A removal cut short must never leave a folder that passes for a build (recovery or the trial
  // would put a part of one in force): its build.json goes first.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::unlink(joinPath(path, "build.json").c_str());
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool validInstall(const std::string& dir) {
  return exists(joinPath(dir, "index.html")) && readBuildInfo(joinPath(dir, "build.json")).Build > 0;
}

std::optional<updateFailure> installBuild(const std::string& staging, int64_t build) {
  const std::string web = dataFolder::path(dataFolder::kWeb);
  const std::string old = dataFolder::path(dataFolder::kOld);
  removeAll(old);
  // From here until the final rename, a kill leaves web.old valid and web missing: recovery puts
  // web.old back.
  if (exists(web) && std::rename(web.c_str(), old.c_str()) != 0) {
    removeAll(staging);
    return updateFailure::replaceFailed();
  }
  if (std::rename(staging.c_str(), web.c_str()) != 0) {
    std::rename(old.c_str(), web.c_str());
    return updateFailure::replaceFailed();
  }
  if (readBuildInfo(joinPath(web, "build.json")).Build == build) {
    // The replaced build is kept as web.prev, the way back should the new one never start. A kill
    // before the rename leaves web.old, which recovery drops: the new build stays in force.
    const std::string prev = dataFolder::path(dataFolder::kPrev);
    if (validInstall(old)) {
      removeAll(prev);
      if (std::rename(old.c_str(), prev.c_str()) == 0) return std::nullopt;
    }
    removeAll(old);
    return std::nullopt;
  }
  removeAll(web);
  std::rename(old.c_str(), web.c_str());
  return updateFailure::readBackFailed();
}

void recoverInstall() {
  const std::string staging = dataFolder::path(dataFolder::kStaging);
  const std::string web = dataFolder::path(dataFolder::kWeb);
  const std::string old = dataFolder::path(dataFolder::kOld);
  removeAll(staging);
  // A whole web/ stays; else a whole web.old/ is put back; any other web.old/ goes.
  if (!validInstall(web) && validInstall(old)) {
    removeAll(web);
    std::rename(old.c_str(), web.c_str());
  } else {
    removeAll(old);
  }
}

}  // namespace tavin
