#include "updater/build_digests.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fd_io.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/text.h"
#include "updater/data_folder.h"
#include "updater/file_names.h"

// The record is text, one line per file after a header line and before a closing line that counts
// them, so a record cut short never reads as whole:
//   tavin build digests 1
//   <sha256> <device> <inode> <size> <modified ns> <changed ns> <name>
//   end <count>
// The name comes last and runs to the end of its line (names hold spaces, never a line break).

namespace tavin {
namespace {

constexpr std::string_view kHeader = "tavin build digests 1\n";

// Far above any real build's record; a larger file is not one.
constexpr int64_t kRecordLimit = int64_t{64} << 20;

// How long the writer waits for the file system's clock to pass a file's status-change time.
constexpr int kClockWaits = 200;
constexpr auto kClockStep = std::chrono::milliseconds(1);

int64_t nanos(const struct timespec& t) {
  return int64_t(t.tv_sec) * 1000000000 + int64_t(t.tv_nsec);
}

bool isDigest(std::string_view s) {
  return s.size() == 64 &&
         std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The next space-separated field of `line` as a number; false when there is none.
template <typename T>
bool takeNumber(std::string_view& line, T* out) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + space, *out);
  if (ec != std::errc() || end != line.data() + space) return false;
  line.remove_prefix(space + 1);
  return true;
}

// Hashes the regular file at `path` and gives its identity after the last byte was read; false
// when it cannot be read.
bool hashAndIdentify(const std::string& path, std::string* hex, fileIdentity* after) {
  struct stat st;
  const int fd = openRegularFile(path, &st);
  if (fd < 0) return false;
  Sha256 sha;
  std::vector<char> buf(1 << 20);
  ssize_t n;
  do {
    n = ::read(fd, buf.data(), buf.size());
    if (n > 0) sha.update(buf.data(), size_t(n));
  } while (n > 0 || (n < 0 && errno == EINTR));
  const bool ok = n == 0 && ::fstat(fd, &st) == 0 && sha.ok();
  ::close(fd);
  if (!ok) return false;
  *hex = sha.hex();
  *after = identityOf(st);
  return true;
}

// Writes the entries of `files` and the closing line to the record being written on `fd` (its
// header written when `ok`), closes it and renames it into place; false, with the temporary
// removed, when any step failed.
bool finishRecord(int fd, const std::string& dir, const std::map<std::string, recordedFile>& files, bool ok) {
  std::string text;
  for (const auto& [name, file] : files) {
    const fileIdentity& id = file.identity;
    text += file.sha256 + ' ' + std::to_string(id.device) + ' ' + std::to_string(id.inode) + ' ' +
            std::to_string(id.size) + ' ' + std::to_string(id.modifiedNs) + ' ' +
            std::to_string(id.changedNs) + ' ' + name + '\n';
  }
  text += "end " + std::to_string(files.size()) + "\n";
  ok = ok && writeAll(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  const std::string temp = joinPath(dir, dataFolder::kDigestsTemp);
  if (ok && std::rename(temp.c_str(), joinPath(dir, dataFolder::kDigests).c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

}  // namespace

fileIdentity identityOf(const struct stat& st) {
  return {uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size), nanos(st.st_mtim),
          nanos(st.st_ctim)};
}

std::optional<buildDigests> buildDigests::read(const std::string& dir) {
  const auto text = readSmallFile(joinPath(dir, dataFolder::kDigests), size_t(kRecordLimit));
  if (!text || !text->starts_with(kHeader)) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(kHeader.size());
  buildDigests record;
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 1);
    if (line.starts_with("end ")) {
      size_t count = 0;
      line.remove_prefix(4);
      const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), count);
      if (ec != std::errc() || end != line.data() + line.size() || !rest.empty() ||
          count != record.files_.size())
        return std::nullopt;
      return record;
    }
    recordedFile file;
    file.sha256 = std::string(line.substr(0, 64));
    if (!isDigest(file.sha256) || line.size() < 65 || line[64] != ' ') return std::nullopt;
    line.remove_prefix(65);
    fileIdentity& id = file.identity;
    if (!takeNumber(line, &id.device) || !takeNumber(line, &id.inode) || !takeNumber(line, &id.size) ||
        !takeNumber(line, &id.modifiedNs) || !takeNumber(line, &id.changedNs) || !isBuildFilePath(line))
      return std::nullopt;
    if (!record.files_.emplace(std::string(line), std::move(file)).second) return std::nullopt;
  }
  return std::nullopt;  // no closing line: cut short
}

const recordedFile* buildDigests::find(std::string_view name) const {
  const auto it = files_.find(std::string(name));
  return it == files_.end() ? nullptr : &it->second;
}

bool writeBuildDigests(const std::string& dir, const platformEntry& platform) {
  const std::string temp = joinPath(dir, dataFolder::kDigestsTemp);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = writeAll(fd, kHeader);
  // The file system's clock as the record starts: a file changed from now on gets a later
  // status-change time than any it had before.
  struct stat fence;
  ok = ok && ::fstat(fd, &fence) == 0;

  // The last listing of a name is the file staged under it.
  std::map<std::string, recordedFile> files;
  for (const fileEntry& f : platform.Files) {
    struct stat st;
    if (ok && ::lstat(joinPath(dir, f.Name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      files[f.Name] = {identityOf(st), lowerASCII(f.SHA256)};
    } else {
      files.erase(f.Name);
    }
  }
  // Files changed in the fence's tick: wait for the clock to move past the latest, then hash them
  // again; a change after that hash moves the status-change time on.
  int64_t latest = -1;
  for (const auto& [name, file] : files) {
    if (file.identity.changedNs >= nanos(fence.st_ctim)) latest = std::max(latest, file.identity.changedNs);
  }
  if (ok && latest >= 0) {
    bool passed = false;
    for (int i = 0; i < kClockWaits && !passed; ++i) {
      struct stat now;
      passed = ::futimens(fd, nullptr) == 0 && ::fstat(fd, &now) == 0 && nanos(now.st_ctim) > latest;
      if (!passed) std::this_thread::sleep_for(kClockStep);
    }
    for (auto it = files.begin(); it != files.end();) {
      std::string hex;
      fileIdentity after;
      const bool keep = it->second.identity.changedNs < nanos(fence.st_ctim) ||
                        (passed && hashAndIdentify(joinPath(dir, it->first), &hex, &after) &&
                         hex == it->second.sha256 && after == it->second.identity);
      it = keep ? std::next(it) : files.erase(it);
    }
  }

  return finishRecord(fd, dir, files, ok);
}

bool keepDigestsAcross(const std::string& dir, const std::function<void()>& step) {
  auto record = buildDigests::read(dir);
  std::map<std::string, recordedFile> kept;
  if (record) {
    for (const auto& [name, file] : record->files_) {
      struct stat st;
      if (::lstat(joinPath(dir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          identityOf(st) == file.identity)
        kept.emplace(name, file);
    }
  }
  step();
  if (!record) return false;
  for (auto it = kept.begin(); it != kept.end();) {
    struct stat st;
    fileIdentity now;
    const bool same =
        ::lstat(joinPath(dir, it->first).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ((now = identityOf(st)), now.changedNs = it->second.identity.changedNs, now == it->second.identity);
    if (same) it->second.identity.changedNs = identityOf(st).changedNs;
    it = same ? std::next(it) : kept.erase(it);
  }
  const std::string temp = joinPath(dir, dataFolder::kDigestsTemp);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  return finishRecord(fd, dir, kept, writeAll(fd, kHeader));
}

std::shared_ptr<const buildDigests> installedDigests() {
  static std::mutex mu;
  static bool known = false;  // cachedPath and cachedFile say which record `cached` is (none: nullptr)
  static std::string cachedPath;
  static fileIdentity cachedFile;
  static std::shared_ptr<const buildDigests> cached;

  const std::string path = dataFolder::path(dataFolder::kWeb, dataFolder::kDigests);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  std::lock_guard lock(mu);
  if (known && cachedPath == path && cachedFile == identityOf(st)) return cached;
  auto record = buildDigests::read(dataFolder::path(dataFolder::kWeb));
  cached = record ? std::make_shared<const buildDigests>(std::move(*record)) : nullptr;
  cachedPath = path;
  cachedFile = identityOf(st);
  known = true;
  return cached;
}

}  // namespace tavin
