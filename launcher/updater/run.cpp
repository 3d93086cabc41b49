#include "updater/run.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "http/client.h"
#include "pack.h"
#include "paths.h"
#include "settings.h"
#include "state.h"
#include "text.h"
#include "updater/build_info.h"
#include "updater/manifest.h"
#include "updater/manifest_signature.h"
#include "updater/messages.h"
#include "updater/progress.h"
#include "updater/update_site.h"

namespace tavin {
namespace {

// How a request to the update site ended, its failure worded for the run.
struct Outcome {
  bool replied = false;  // the head of a final reply arrived
  int code = CURLE_OK;
  UpdateError error;  // the transfer's failure when code is not CURLE_OK
};

Outcome fetch(http::Client& client, const std::string& url, http::ReplySink& sink) {
  const http::GetResult got = client.get(url, sink, updateSiteOptions());
  Outcome out;
  out.replied = got.replied;
  out.code = got.code;
  if (got.code != CURLE_OK) {
    std::string why =
        got.libraryMissing ? "the network library couldn't be loaded: " + got.detail : got.detail;
    if (got.code == CURLE_UNSUPPORTED_PROTOCOL) {
      why = got.redirect.empty() ? "the address is not https"
                                 : "redirected to " + got.redirect + ", which is not https";
    }
    out.error = UpdateError::network(got.code, got.osErrno, "Get \"" + url + "\": " + why);
  }
  return out;
}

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
  FileSink(std::string path, std::optional<int64_t> size)
      : path_(std::move(path)), size_(size), md_(EVP_MD_CTX_new()) {}
  ~FileSink() override {
    closeFile();
    EVP_MD_CTX_free(md_);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  int status = 0;
  std::optional<UpdateError> createError;  // the file could not be created
  std::optional<UpdateError> writeError;   // writing to it failed
  bool tooLong = false;                    // the body went past the published size

  bool begin(int s) override {
    status = s;
    if (s != 200) return false;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      createError = UpdateError::pathError("open", path_, errno);
      return false;
    }
    if (!md_ || EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) != 1) {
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
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        writeError = UpdateError::pathError("write", path_, errno);
        return false;
      }
      done += static_cast<size_t>(n);
    }
    EVP_DigestUpdate(md_, data, size);
    updateProgress.wrote(int64_t(size));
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

  std::string hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_, digest, &len);
    return lowerHex({digest, len});
  }

 private:
  std::string path_;
  std::optional<int64_t> size_;
  int64_t written_ = 0;
  int fd_ = -1;
  EVP_MD_CTX* md_;
};

void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

updateResult failure(std::string message) {
  return {0, std::move(message)};
}

std::string checksumMessage(const std::string& name) {
  return name +
         " didn't match its published checksum (it may have been changed on the way), so the update was not "
         "installed.";
}

// An installed file read for a copy: regular files only, opened without blocking, so a FIFO or a
// device under a listed name is passed over rather than waited on.
class InstalledFile : public ByteSource {
 public:
  static std::unique_ptr<InstalledFile> open(const std::string& path, int64_t* size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return nullptr;
    }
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

// Where the same bytes may already be at hand: 0, the installed build's file of that name; 1, the
// pack's. A fresh reader at the start, with the size in *size; nullptr when there is none.
std::unique_ptr<ByteSource> openAtHand(int where, const std::string& name, int64_t* size) {
  if (where == 0) return InstalledFile::open(joinPath(joinPath(dataDir, "web"), name), size);
  if (!appPack) return nullptr;
  auto entry = appPack->Open("web/" + name);
  if (!entry) return nullptr;
  *size = entry->seek(0, SEEK_END);
  if (*size < 0 || entry->seek(0, SEEK_SET) != 0) return nullptr;
  return entry;
}

constexpr int64_t kCopyChunk = 1 << 20;

std::string digestOf(ByteSource& src) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::vector<char> buf(kCopyChunk);
  bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
  for (int64_t n; ok && (n = src.read(buf.data(), kCopyChunk)) != 0;) {
    ok = n > 0 && EVP_DigestUpdate(md, buf.data(), size_t(n)) == 1;
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(md, d, &len) == 1;
  EVP_MD_CTX_free(md);
  return ok ? lowerHex({d, len}) : std::string();
}

// Stages a listed file from the same bytes at hand instead of the network. A candidate is copied
// when its size equals the published one or, when no size is published, its digest equals the
// published digest; the copy is hashed as it is written and counts only when that digest matches.
// True when the staged file is complete and checked. A failure to write staging ends the run
// (*failed); a candidate that cannot be read or does not match is passed over.
bool stageFromHand(const fileEntry& f, const std::string& dest, std::optional<UpdateError>* failed) {
  const std::string want = lowerASCII(f.SHA256);
  for (int where = 0; where < 2; ++where) {
    int64_t size = -1;
    auto src = openAtHand(where, f.Name, &size);
    if (!src || (f.Size && size != *f.Size)) continue;
    if (!f.Size && (digestOf(*src) != want || !(src = openAtHand(where, f.Name, &size)))) continue;
    FileSink sink(dest, f.Size);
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
    if (n == 0 && !sink.tooLong && sink.hexDigest() == want) return true;
  }
  return false;
}

// Downloads every listed file into staging, or copies it when the same bytes are at hand; the
// message of the first failure.
std::optional<std::string> download(http::Client& client, const platformEntry& platform,
                                    const std::string& staging) {
  const std::string site(settings::siteURL);
  for (const fileEntry& f : platform.Files) {
    if (!isBuildFileName(f.Name)) {
      removeAll(staging);
      return "The update has an unexpected file name and was not installed.";
    }
    updateProgress.file(f.Name);
    const std::string dest = joinPath(staging, f.Name);
    std::optional<UpdateError> copyFailed;
    if (stageFromHand(f, dest, &copyFailed)) {
      updateProgress.fileDone();
      continue;
    }
    if (copyFailed) {
      removeAll(staging);
      return fileError(*copyFailed);
    }
    FileSink sink(dest, f.Size);
    const Outcome out = fetch(client, site + platform.Base + f.Name, sink);
    if (sink.status != 0 && sink.status != 200) {
      removeAll(staging);
      return "The update server answered " + std::to_string(sink.status) + " for " + f.Name +
             ". Try again in a few minutes.";
    }
    if (sink.createError) {
      removeAll(staging);
      return fileError(*sink.createError);
    }
    if (!out.replied) {
      removeAll(staging);
      return "TAVIN couldn't download " + f.Name + " (" + netReason(out.error) +
             "). Check your connection and try again.";
    }
    if (sink.tooLong) {
      sink.closeFile();
      removeAll(staging);
      return checksumMessage(f.Name);
    }
    std::optional<UpdateError> failed = sink.writeError;
    if (!failed && out.code != CURLE_OK) failed = out.error;
    const auto closeFailed = sink.closeFile();
    if (!failed) failed = closeFailed;
    if (failed) {
      removeAll(staging);
      if (isFS(*failed)) return fileError(*failed);
      return "The download of " + f.Name + " was interrupted (" + netReason(*failed) + "). Try again.";
    }
    if (sink.hexDigest() != lowerASCII(f.SHA256)) {
      removeAll(staging);
      return checksumMessage(f.Name);
    }
    updateProgress.fileDone();
  }
  return std::nullopt;
}

// The sum of the listed sizes when every entry gives one, else 0.
int64_t publishedTotal(const platformEntry& platform) {
  int64_t total = 0;
  for (const fileEntry& f : platform.Files) {
    if (!f.Size || __builtin_add_overflow(total, *f.Size, &total)) return 0;
  }
  return total;
}

// Moves the staged build into place through web.old and reads it back.
updateResult exchange(const std::string& staging, int64_t build) {
  const std::string web = joinPath(dataDir, "web");
  const std::string old = joinPath(dataDir, "web.old");
  const char* replaceFailed =
      "TAVIN couldn't replace the old version. Close other TAVIN windows and try again.";
  removeAll(old);
  if (exists(web) && std::rename(web.c_str(), old.c_str()) != 0) {
    removeAll(staging);
    return failure(replaceFailed);
  }
  if (std::rename(staging.c_str(), web.c_str()) != 0) {
    std::rename(old.c_str(), web.c_str());
    return failure(replaceFailed);
  }
  if (readBuildInfo(joinPath(web, "build.json")).Build == build) {
    removeAll(old);
    return {build, std::nullopt};
  }
  removeAll(web);
  std::rename(old.c_str(), web.c_str());
  return failure("The installed files couldn't be read back, so the previous version was kept.");
}

// Limit of updates.json.sig: a signature line is 88 characters, so this leaves room for many keys.
constexpr size_t kSignaturesLimit = 64 << 10;

// `verify`: the manifest counts only with a signature under one of `keys` (possibly none usable).
updateResult runUpdate(bool verify, const std::vector<ed25519Key>& keys) {
  const char* unreadable = "The update information couldn't be read. Try again later.";
  http::Client client;
  ManifestSink manifestReply(verify);
  const std::string url = manifestURL(settings::siteURL);
  const Outcome got = fetch(client, url, manifestReply);
  if (!got.replied) {
    return failure("TAVIN couldn't reach " + hostOf(settings::siteURL) +
                   ". Check your connection and try again.");
  }
  if (manifestReply.tooLarge) return failure(unreadable);
  std::optional<updateManifest> manifest;
  if (verify) {
    if (got.code != CURLE_OK) return failure(unreadable);
    SmallBodySink signatures(kSignaturesLimit);
    // The signatures are asked for with the manifest's own query.
    const std::string sigURL =
        std::string(settings::siteURL) + "/updates.json.sig" + url.substr(url.find('?'));
    const Outcome sig = fetch(client, sigURL, signatures);
    if (sig.code != CURLE_OK || signatures.status != 200 ||
        !manifestSigned(manifestReply.bytes, signatures.bytes, keys)) {
      return failure("The update information couldn't be verified. Try again later.");
    }
    manifest = decodeManifest(manifestReply.bytes);
  } else {
    manifest = manifestReply.decoder.finish();
  }
  if (!manifest) return failure(unreadable);

  const auto app = manifest->find(std::string(settings::appID));
  const platformEntry* win = nullptr;
  if (app != manifest->end()) {
    if (const auto p = app->second.Platforms.find("win"); p != app->second.Platforms.end()) win = &p->second;
  }
  if (!win || win->Base.empty() || win->Base[0] != '/') {
    return failure("This update isn't available for this computer yet.");
  }
  const int64_t offered = app->second.Build;
  if (activeBuild().Build >= offered) return {activeBuild().Build, std::nullopt};

  const std::string staging = joinPath(dataDir, "web.new");
  removeAll(staging);
  std::string failedDir;
  if (const int err = makeDirectories(staging, 0755, failedDir)) {
    return failure(fileError(UpdateError::pathError("mkdir", failedDir, err)));
  }
  updateProgress.download(int64_t(win->Files.size()), publishedTotal(*win));
  if (auto message = download(client, *win, staging)) return failure(std::move(*message));

  updateProgress.install();
  const buildInfo staged = readBuildInfo(joinPath(staging, "build.json"));
  if (staged.Build != offered || staged.App != settings::appID) {
    removeAll(staging);
    return failure("The update didn't match this app and was not installed.");
  }
  // Without its start page the build would never be in force, yet it would replace the one that is.
  if (!exists(joinPath(staging, "index.html"))) {
    removeAll(staging);
    return failure("The update is incomplete and was not installed.");
  }
  return exchange(staging, offered);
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
