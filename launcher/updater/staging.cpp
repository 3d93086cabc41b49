#include "updater/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "base/byte_source.h"
#include "base/fd_io.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/state.h"
#include "base/text.h"
#include "http/url.h"
#include "pack/pack.h"
#include "updater/build_digests.h"
#include "updater/data_folder.h"
#include "updater/downloads.h"
#include "updater/file_names.h"
#include "updater/progress.h"
#include "updater/update_site.h"

namespace tavin {
namespace {

// Free bytes on the file system of an open file, for an unprivileged writer; -1 when unknown.
int64_t freeBytes(int fd) {
  struct statvfs st;
  if (::fstatvfs(fd, &st) != 0) return -1;
  return int64_t(st.f_bavail) * int64_t(st.f_frsize);
}

// A file's reply (or a copy of the same bytes found at hand), written to its staged file and hashed
// in the same pass. A body that grows past the published size is cut off at once; a write that
// would leave less than kFreeSpaceFloor free fails as a full disk.
class FileSink : public http::ReplySink {
 public:
  // `countAsWritten`: each byte counts in the run's progress as it is written; otherwise the caller
  // counts the bytes once the file is checked (a copy that may yet be discarded).
  FileSink(std::string path, std::optional<int64_t> size, bool countAsWritten = true)
      : path_(std::move(path)), size_(size), countAsWritten_(countAsWritten) {}
  ~FileSink() override { closeFile(); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  int status = 0;
  std::optional<UpdateError> createError;  // the file could not be created
  std::optional<UpdateError> writeError;   // writing to it failed
  bool tooLong = false;                    // the body went past the published size
  std::function<void()> arrived;           // called once the published size has been written

  bool begin(int s) override {
    status = s;
    if (s != 200) return false;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) {
      createError = UpdateError::pathError("open", path_, errno);
      return false;
    }
    if (!sha_.ok()) {
      writeError = UpdateError::other("SHA-256 is not available");
      return false;
    }
    return true;
  }

  bool body(const char* data, size_t size) override {
    written_ += int64_t(size);
    if (size_ && written_ > *size_) {
      tooLong = true;
      return false;
    }
    if (const int64_t free = freeBytes(fd_); free >= 0 && free - int64_t(size) < kFreeSpaceFloor) {
      writeError = UpdateError::pathError("write", path_, ENOSPC);
      return false;
    }
    if (!writeAll(fd_, data, size)) {
      writeError = UpdateError::pathError("write", path_, errno);
      return false;
    }
    sha_.update(data, size);
    // The file stops showing as the one on its way before its last bytes count (see ListProgress).
    if (size_ && written_ == *size_ && arrived) arrived();
    if (countAsWritten_) updateProgress.wrote(int64_t(size));
    return true;
  }

  // Closes the file; the failure of closing, if any.
  std::optional<UpdateError> closeFile() {
    if (fd_ < 0) return std::nullopt;
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return UpdateError::pathError("close", path_, errno);
    return std::nullopt;
  }

  std::string hexDigest() { return sha_.hex(); }
  int64_t written() const { return written_; }

 private:
  std::string path_;
  std::optional<int64_t> size_;
  bool countAsWritten_;
  int64_t written_ = 0;
  int fd_ = -1;
  Sha256 sha_;
};

// An installed file read for a copy (see openRegularFile: a FIFO or a device under a listed name
// is passed over rather than waited on).
class InstalledFile : public ByteSource {
 public:
  static std::unique_ptr<InstalledFile> open(const std::string& path, int64_t* size) {
    struct stat st;
    const int fd = openRegularFile(path, &st);
    if (fd < 0) return nullptr;
    *size = st.st_size;
    return std::unique_ptr<InstalledFile>(new InstalledFile(fd));
  }
  ~InstalledFile() override { ::close(fd_); }
  int64_t read(char* buf, int64_t n) override {
    ssize_t got;
    do {
      got = ::read(fd_, buf, static_cast<size_t>(n));
    } while (got < 0 && errno == EINTR);
    return got;
  }
  int64_t seek(int64_t, int) override { return -1; }

 private:
  explicit InstalledFile(int fd) : fd_(fd) {}
  int fd_;
};

// A fresh reader of the bytes at hand under `name`, at the start, with the size in *size; nullptr
// when there are none.
std::unique_ptr<ByteSource> openAtHand(AtHand where, const std::string& name, int64_t* size) {
  if (where == AtHand::installedBuild) {
    return InstalledFile::open(dataFolder::path(dataFolder::kWeb, name), size);
  }
  if (!appPack) return nullptr;
  auto entry = appPack->Open("web/" + name);
  if (!entry) return nullptr;
  *size = entry->seek(0, SEEK_END);
  if (*size < 0 || entry->seek(0, SEEK_SET) != 0) return nullptr;
  return entry;
}

constexpr int64_t kCopyChunk = 1 << 20;

std::string digestOf(ByteSource& src) {
  Sha256 sha;
  std::vector<char> buf(kCopyChunk);
  int64_t n;
  while ((n = src.read(buf.data(), kCopyChunk)) > 0) sha.update(buf.data(), size_t(n));
  return n == 0 ? sha.hex() : std::string();
}

// Stages a file of the installed build that its build's record vouches for (the same identity as
// recorded, the recorded digest the listed one) as a hard link: web and the new build then share
// its bytes, and it is never read. False, with nothing left at `dest`, when there is no such file or
// it cannot be linked (another file system, no links allowed, too many): it is then copied.
bool linkFromInstalled(const fileEntry& f, const std::string& want, const std::string& dest) {
  const auto digests = installedDigests();
  const recordedFile* recorded = digests ? digests->find(f.Name) : nullptr;
  if (!recorded || recorded->sha256 != want) return false;
  const std::string src = dataFolder::path(dataFolder::kWeb, f.Name);
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || identityOf(st) != recorded->identity ||
      (f.Size && st.st_size != *f.Size))
    return false;
  if (::link(src.c_str(), dest.c_str()) != 0) return false;
  // The link names the inode just checked, unless the name was given to another file meanwhile.
  struct stat linked;
  const fileIdentity was = identityOf(st);
  fileIdentity is{};
  if (::lstat(dest.c_str(), &linked) == 0) is = identityOf(linked);
  if (is.device != was.device || is.inode != was.inode || is.size != was.size ||
      is.modifiedNs != was.modifiedNs) {
    ::unlink(dest.c_str());
    return false;
  }
  updateProgress.wrote(st.st_size);
  return true;
}

// Stages a listed file from the same bytes at hand instead of the network: a hard link to the
// installed build's file when its record vouches for it, else a copy. A candidate is copied
// when its size equals the published one or, when no size is published, its digest equals the
// published digest; the copy is hashed as it is written and counts only when that digest matches.
// True when the staged file is complete and checked; only then do its bytes count in the run's
// progress, so a discarded copy never makes "bytes" pass the total. A failure to write staging ends the run
// (*failed); a candidate that cannot be read or does not match is passed over.
bool stageFromHand(const fileEntry& f, const std::string& dest, std::optional<UpdateError>* failed) {
  const std::string want = lowerASCII(f.SHA256);
  if (linkFromInstalled(f, want, dest)) return true;
  for (const AtHand where : {AtHand::installedBuild, AtHand::appPack}) {
    int64_t size = -1;
    auto src = openAtHand(where, f.Name, &size);
    if (!src || (f.Size && size != *f.Size)) continue;
    if (!f.Size && (digestOf(*src) != want || !(src = openAtHand(where, f.Name, &size)))) continue;
    FileSink sink(dest, f.Size, false);
    if (!sink.begin(200)) {
      *failed = sink.createError ? sink.createError : sink.writeError;
      return false;
    }
    std::vector<char> buf(kCopyChunk);
    int64_t n;
    while ((n = src->read(buf.data(), kCopyChunk)) > 0 && sink.body(buf.data(), size_t(n))) {
    }
    const auto closeFailed = sink.closeFile();
    if ((*failed = sink.writeError ? sink.writeError : closeFailed)) return false;
    if (n == 0 && !sink.tooLong && sink.hexDigest() == want) {
      updateProgress.wrote(sink.written());
      return true;
    }
  }
  return false;
}

// What the ended request for the listed file `f`, written by `sink`, means: the failure, if any.
std::optional<updateFailure> downloadOutcome(const fileEntry& f, FileSink& sink, const siteReply& got,
                                             stagedFile* staged) {
  staged->bytes = std::min(sink.written(), f.Size ? *f.Size : sink.written());
  staged->tooLong = sink.tooLong;
  if (sink.status != 0 && sink.status != 200) return updateFailure::siteStatus(f.Name, sink.status);
  if (sink.createError) return updateFailure::fileSystem(f.Name, *sink.createError);
  if (!got.replied) return updateFailure::noReply(f.Name, got.error);
  if (sink.tooLong) return updateFailure::checksum(f.Name);
  std::optional<UpdateError> failed = sink.writeError;
  if (!failed && !got.complete()) failed = got.error;
  const auto closeFailed = sink.closeFile();
  if (!failed) failed = closeFailed;
  if (failed) {
    return isFS(*failed) ? updateFailure::fileSystem(f.Name, *failed)
                         : updateFailure::interrupted(f.Name, *failed);
  }
  staged->sha256 = sink.hexDigest();
  if (staged->sha256 != lowerASCII(f.SHA256)) return updateFailure::checksum(f.Name);
  return std::nullopt;
}

// Makes the folders of `name` inside `staging` ("a" and "a/b" for "a/b/c.js"), as real folders: an
// entry of a folder's name that is anything else (a file, a link) refuses the name. 0, or the errno
// of a step that failed with the folder in *failed; ENOTDIR for a name that cannot be staged.
int makeFoldersOf(const std::string& staging, const std::string& name, std::string* failed) {
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    const std::string folder = joinPath(staging, name.substr(0, slash));
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      const int err = errno;
      *failed = folder;
      return err;
    }
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ENOTDIR;
  }
  return 0;
}

}  // namespace

namespace {

// Readies `staging` for the listed file `f` (its folders; no link or folder under its name) and
// stages it from the same bytes at hand when `atHand` and they match (*copied). The failure, if any.
std::optional<updateFailure> prepareFile(const fileEntry& f, const std::string& staging, bool atHand,
                                         bool* copied) {
  *copied = false;
  if (!isBuildFilePath(f.Name)) return updateFailure::unexpectedName(f.Name);
  std::string failedDir;
  if (const int err = makeFoldersOf(staging, f.Name, &failedDir)) {
    if (err == ENOTDIR) return updateFailure::unexpectedName(f.Name);
    return updateFailure::fileSystem(f.Name, UpdateError::pathError("mkdir", failedDir, err));
  }
  const std::string dest = joinPath(staging, f.Name);
  struct stat st;
  if (::lstat(dest.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return updateFailure::unexpectedName(f.Name);
    // A name listed twice: the later entry's file replaces the earlier one's, which may be a link
    // to an installed file and must never be written through.
    if (::unlink(dest.c_str()) != 0) {
      return updateFailure::fileSystem(f.Name, UpdateError::pathError("unlink", dest, errno));
    }
  }
  std::optional<UpdateError> copyFailed;
  if (atHand && stageFromHand(f, dest, &copyFailed)) {
    *copied = true;
    return std::nullopt;
  }
  if (copyFailed) return updateFailure::fileSystem(f.Name, *copyFailed);
  return std::nullopt;
}

// Makes an empty file at `dest` if nothing is there, as a download in its turn would: a later name
// that needs a folder there is then refused as it would be.
void takeName(const std::string& dest) {
  if (const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666); fd >= 0)
    ::close(fd);
}

// The run's progress through the list while files arrive out of order: "files done" counts the
// files staged from the list's start, and the file shown is the first one still on its way, so
// both read as they would if the files came one after another.
class ListProgress {
 public:
  explicit ListProgress(const platformEntry& platform)
      : files_(platform.Files), done_(files_.size()), arrived_(files_.size()) {}
  // File i is staged; `showNext`: the first file still on its way is shown, else none.
  void staged(size_t i, bool showNext) {
    done_[i] = true;
    report(showNext);
  }
  // All of file i's bytes have arrived: it is being checked, no longer on its way.
  void arrived(size_t i) {
    arrived_[i] = true;
    report(true);
  }
  void report(bool showNext) {
    while (front_ < done_.size() && done_[front_]) ++front_;
    shown_ = std::max(shown_, front_);
    while (shown_ < done_.size() && (done_[shown_] || arrived_[shown_])) ++shown_;
    updateProgress.filesStaged(int64_t(front_),
                               showNext && shown_ < files_.size() ? files_[shown_].Name : "");
  }

 private:
  const std::vector<fileEntry>& files_;
  std::vector<bool> done_, arrived_;
  size_t front_ = 0;  // the first file not staged
  size_t shown_ = 0;  // the first file neither staged nor arrived whole
};

}  // namespace

std::optional<updateFailure> stageFile(http::Client& client, const std::string& siteURL,
                                       const platformEntry& platform, const fileEntry& f,
                                       const std::string& staging, bool atHand, stagedFile* staged) {
  stagedFile unused;
  if (!staged) staged = &unused;
  bool copied = false;
  if (auto failed = prepareFile(f, staging, atHand, &copied)) return failed;
  if (copied) {
    staged->bytes = f.Size.value_or(0);
    staged->sha256 = lowerASCII(f.SHA256);
    return std::nullopt;
  }
  const std::string url = fileURL(siteURL, platform, f.Name);
  FileSink sink(joinPath(staging, f.Name), f.Size);
  return downloadOutcome(f, sink, fetchFromSite(client, url, sink), staged);
}

std::optional<updateFailure> stageBuild(http::Client& client, const std::string& siteURL,
                                        const platformEntry& platform, const std::string& staging) {
  // Every name is checked before the first download: a refused build costs no transfer.
  for (const fileEntry& f : platform.Files) {
    if (!isBuildFilePath(f.Name)) return updateFailure::unexpectedName(f.Name);
  }
  // The files at hand first, in list order; the others are downloaded together afterwards. A file
  // that cannot be readied ends the list there: the files before it are still downloaded, so the
  // failure reported is the first in list order, as if the files came one after another.
  ListProgress progress(platform);
  std::vector<size_t> fetch;
  std::optional<updateFailure> readyFailed;
  std::unordered_set<std::string_view> listed;
  for (size_t i = 0; i < platform.Files.size() && !readyFailed; ++i) {
    const fileEntry& f = platform.Files[i];
    // A name listed again is fetched after the earlier one, never copied ahead of it.
    const bool again = !listed.insert(f.Name).second;
    updateProgress.file(f.Name);
    bool copied = false;
    readyFailed = prepareFile(f, staging, !again, &copied);
    if (readyFailed) break;
    if (copied) {
      progress.staged(i, false);
      continue;
    }
    takeName(joinPath(staging, f.Name));
    fetch.push_back(i);
  }
  updateProgress.file("");

  std::vector<std::unique_ptr<FileSink>> sinks;
  std::vector<fileDownload> downloads;
  for (const size_t i : fetch) {
    const fileEntry& f = platform.Files[i];
    FileSink* sink = sinks.emplace_back(std::make_unique<FileSink>(joinPath(staging, f.Name), f.Size)).get();
    sink->arrived = [&progress, i] { progress.arrived(i); };
    downloads.push_back({fileURL(siteURL, platform, f.Name), f.Name, sink, [&f, sink](const siteReply& got) {
                           stagedFile staged;
                           return downloadOutcome(f, *sink, got, &staged);
                         }});
  }
  if (!downloads.empty()) progress.report(true);
  auto failed = downloadFiles(client, downloads, [&](size_t d) {
    sinks[d].reset();  // closed (it was checked) and its memory handed back
    progress.staged(fetch[d], true);
  });
  if (failed) return failed;
  return readyFailed;
}

std::vector<fileOutcome> stageEachFile(http::Client& client, const std::string& siteURL,
                                       const platformEntry& platform, const std::string& staging,
                                       const std::function<bool(size_t)>& fetch) {
  std::vector<fileOutcome> out(platform.Files.size());
  std::vector<std::unique_ptr<FileSink>> sinks;
  std::vector<fileDownload> downloads;
  for (size_t i = 0; i < platform.Files.size(); ++i) {
    const fileEntry& f = platform.Files[i];
    bool copied = false;
    if ((out[i].failed = prepareFile(f, staging, false, &copied))) continue;
    takeName(joinPath(staging, f.Name));
    if (!fetch(i)) continue;
    FileSink* sink = sinks.emplace_back(std::make_unique<FileSink>(joinPath(staging, f.Name), f.Size)).get();
    fileOutcome* result = &out[i];
    downloads.push_back(
        {fileURL(siteURL, platform, f.Name), f.Name, sink, [&f, sink, result](const siteReply& got) {
           result->failed = downloadOutcome(f, *sink, got, &result->staged);
           return result->failed;
         }});
  }
  downloadFiles(
      client, downloads, [&](size_t d) { sinks[d].reset(); }, true);
  return out;
}

std::string fileURL(const std::string& siteURL, const platformEntry& platform, std::string_view name) {
  return siteURL + platform.Base + http::escapePath(name);
}

int64_t publishedTotal(const platformEntry& platform) {
  int64_t total = 0;
  for (const fileEntry& f : platform.Files) {
    if (!f.Size || __builtin_add_overflow(total, *f.Size, &total)) return 0;
  }
  return total;
}

}  // namespace tavin
