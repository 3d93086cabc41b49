/*
 * Replaces the installed web directory with a newer build, keeping the current one untouched until
 * the new one is complete on disk. runUpdate drives the steps: the manifest is decoded while it
 * arrives, download passes each file through a FileSink into web.new, and exchange swaps
 * directories by renaming. Failures travel back as a sentence for the user in updateResult, which
 * handleUpdate turns into JSON. The whole run happens under activityMu.
 */
#include "update.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "build_info.h"
#include "error_wording.h"
#include "http/client.h"
#include "manifest.h"
#include "paths.h"
#include "reply_forms.h"
#include "settings.h"
#include "state.h"
#include "text.h"
#include "update_site.h"

namespace tavin {
namespace {

// How a request to the update site ended, its failure worded for the run.
struct Outcome {
  // Kept apart from code because a transfer can fail after its head has arrived: download words
  // the first case as a failed connection and the second as an interruption.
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
    const std::string why =
        got.libraryMissing ? "the network library couldn't be loaded: " + got.detail : got.detail;
    out.error = UpdateError::network(got.code, got.osErrno, "Get \"" + url + "\": " + why);
  }
  return out;
}

// The manifest reply, decoded as it arrives; the transfer ends once the first value is complete.
class ManifestSink : public http::ReplySink {
 public:
  ManifestDecoder decoder;
  // Takes any status; whether the reply can be used is decided by what finish() makes of it.
  bool begin(int) override { return true; }
  bool body(const char* data, size_t size) override { return decoder.feed(std::string_view(data, size)); }
};

// A file's reply, written to its staged file and hashed in the same pass.
class FileSink : public http::ReplySink {
 public:
  explicit FileSink(std::string path) : path_(std::move(path)), md_(EVP_MD_CTX_new()) {}
  ~FileSink() override {
    closeFile();
    EVP_MD_CTX_free(md_);
  }
  // The sink owns a descriptor and a digest context, and a copy would release both twice.
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Stays 0 until a reply head reaches begin.
  int status = 0;
  std::optional<UpdateError> createError;  // the file could not be created
  std::optional<UpdateError> writeError;   // writing to it failed

  bool begin(int s) override {
    status = s;
    // Refused before the file is opened, so an error page is never stored as a build file; status
    // tells download what the server said.
    if (s != 200) return false;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      createError = UpdateError::pathError("open", path_, errno);
      return false;
    }
    // Also catches a context that the constructor could not allocate.
    if (!md_ || EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) != 1) {
      writeError = UpdateError::other("SHA-256 is not available");
      return false;
    }
    return true;
  }

  bool body(const char* data, size_t size) override {
    // write may take only part of the data: if 4 of 10 bytes go through, the next round continues
    // with the remaining 6. The chunk is hashed once it has been written in full.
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
    return true;
  }

  // Closes the file; the failure of closing, if any.
  std::optional<UpdateError> closeFile() {
    if (fd_ < 0) return std::nullopt;
    const int rc = ::close(fd_);
    // Cleared whatever close returned, so the destructor's own call does nothing after an explicit
    // one and can't close a number that has since been reused.
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return UpdateError::pathError("close", path_, errno);
    return std::nullopt;
  }

  // Finalizes the digest, so call it once, after the last chunk. The high half of each byte comes
  // first: 0xAF becomes "af". SHA-256 gives 64 characters, in lower case, which is why download
  // lowers the published checksum before comparing.
  std::string hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_, digest, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out.push_back(hex[digest[i] >> 4]);
      out.push_back(hex[digest[i] & 15]);
    }
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
  EVP_MD_CTX* md_;
};

// Errors are ignored, and a path that doesn't exist is not an error.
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

// Downloads every listed file into staging; the message of the first failure.
std::optional<std::string> download(http::Client& client, const platformEntry& platform,
                                    const std::string& staging) {
  const std::string site(settings::siteURL);
  for (const fileEntry& f : platform.Files) {
    // Checked before the name becomes part of a local path or a URL. One bad name gives up the
    // whole update, including files already fetched.
    if (!isBuildFileName(f.Name)) {
      removeAll(staging);
      return "The update has an unexpected file name and was not installed.";
    }
    FileSink sink(joinPath(staging, f.Name));
    const Outcome out = fetch(client, site + platform.Base + f.Name, sink);
    // The checks run from the most specific cause to the most general. A status other than 200
    // makes the sink stop the transfer, so it is reported before any transfer error that stopping
    // may bring.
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
    // The sink's own write error takes precedence, since it is the cause when the sink ends the
    // transfer.
    std::optional<UpdateError> failed = sink.writeError;
    if (!failed && out.code != CURLE_OK) failed = out.error;
    // Closed before the checksum is accepted, because closing can report a write failure that came
    // late. An earlier failure keeps its place.
    const auto closeFailed = sink.closeFile();
    if (!failed) failed = closeFailed;
    if (failed) {
      removeAll(staging);
      if (isFS(*failed)) return fileError(*failed);
      return "The download of " + f.Name + " was interrupted (" + netReason(*failed) + "). Try again.";
    }
    if (sink.hexDigest() != lowerASCII(f.SHA256)) {
      removeAll(staging);
      return f.Name +
             " didn't match its published checksum (it may have been changed on the way), so the update "
             "was not installed.";
    }
  }
  return std::nullopt;
}

// Moves the staged build into place through web.old and reads it back.
updateResult exchange(const std::string& staging, int64_t build) {
  const std::string web = joinPath(dataDir, "web");
  const std::string old = joinPath(dataDir, "web.old");
  const char* replaceFailed =
      "TAVIN couldn't replace the old version. Close other TAVIN windows and try again.";
  // A leftover web.old would block the next rename, which can't replace a directory that has
  // content.
  removeAll(old);
  // On a first install there is no web to move aside, and the step is skipped.
  if (exists(web) && std::rename(web.c_str(), old.c_str()) != 0) {
    removeAll(staging);
    return failure(replaceFailed);
  }
  if (std::rename(staging.c_str(), web.c_str()) != 0) {
    // Puts the previous build back under its name.
    std::rename(old.c_str(), web.c_str());
    return failure(replaceFailed);
  }
  // Read from the final place; web.old is given up only once this shows the expected build.
  if (readBuildInfo(joinPath(web, "build.json")).Build == build) {
    removeAll(old);
    return {build, std::nullopt};
  }
  // The rejected build must go first, or the previous one couldn't be renamed back to web.
  removeAll(web);
  std::rename(old.c_str(), web.c_str());
  return failure("The installed files couldn't be read back, so the previous version was kept.");
}

updateResult runUpdate() {
  http::Client client;
  ManifestSink manifestReply;
  const std::string url = manifestURL(settings::siteURL);
  const Outcome got = fetch(client, url, manifestReply);
  if (!got.replied) {
    return failure("TAVIN couldn't reach " + hostOf(settings::siteURL) +
                   ". Check your connection and try again.");
  }
  // The transfer's code isn't consulted, because the decoder itself ends the transfer once it has
  // its value; finish() tells whether that value is complete.
  const auto manifest = manifestReply.decoder.finish();
  if (!manifest) return failure("The update information couldn't be read. Try again later.");

  const auto app = manifest->find(std::string(settings::appID));
  // Points into manifest, which must outlive its use in download.
  const platformEntry* win = nullptr;
  if (app != manifest->end()) {
    if (const auto p = app->second.Platforms.find("win"); p != app->second.Platforms.end()) win = &p->second;
  }
  // Base is appended directly to the site's origin, which has no trailing slash, so it must bring
  // its own: "/b/" and "a.js" give the origin followed by "/b/a.js".
  if (!win || win->Base.empty() || win->Base[0] != '/') {
    return failure("This update isn't available for this computer yet.");
  }
  const int64_t offered = app->second.Build;
  // An equal or older offer counts as success without a download: with build 7 active, an offer of
  // 7 or 6 answers 7.
  if (activeBuild().Build >= offered) return {activeBuild().Build, std::nullopt};

  const std::string staging = joinPath(dataDir, "web.new");
  // Clears what an interrupted run left, so that old files can't mix with the new build.
  removeAll(staging);
  std::string failedDir;
  if (const int err = makeDirectories(staging, 0755, failedDir)) {
    return failure(fileError(UpdateError::pathError("mkdir", failedDir, err)));
  }
  if (auto message = download(client, *win, staging)) return failure(std::move(*message));

  const buildInfo staged = readBuildInfo(joinPath(staging, "build.json"));
  // The checksums cover single files; this confirms that together they are the build and app the
  // manifest promised, while web is still untouched.
  if (staged.Build != offered || staged.App != settings::appID) {
    removeAll(staging);
    return failure("The update didn't match this app and was not installed.");
  }
  return exchange(staging, offered);
}

}  // namespace

updateResult update() {
  std::lock_guard<std::mutex> lock(activityMu);
  // When no sign of life has come yet, lastSeen keeps its value, so the run itself doesn't count
  // as one. touch needs the same lock, so seen can't change meanwhile.
  const bool seenBefore = seen;
  updateResult result = runUpdate();
  // A long run must not look like silence to the watchdog waiting behind it.
  if (seenBefore) lastSeen = Instant::now();
  return result;
}

http::Handler handleUpdate(std::string baseURL) {
  return [baseURL = std::move(baseURL)](http::Reply& w, http::Request& r) {
    // Both tests come before update, so a refused request neither waits for the lock nor starts a
    // run.
    if (r.method != "POST" || !sameOrigin(r, baseURL)) {
      writeJSON(w, 403, {{"error", std::string("Not allowed.")}, {"ok", false}});
      return;
    }
    const updateResult result = update();
    if (result.error) {
      writeJSON(w, 200, {{"error", *result.error}, {"ok", false}});
    } else {
      writeJSON(w, 200, {{"build", result.build}, {"ok", true}});
    }
  };
}

}  // namespace tavin
