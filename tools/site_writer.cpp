#include "site_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fd_io.h"
#include "base/sha256.h"
#include "base/text.h"
#include "tool_failure.h"

namespace tavin {
namespace {

ToolFailure refusal(const std::string& path, int err) {
  if (err == ELOOP || err == ENOTDIR) {
    return ToolFailure{path +
                       " is a symbolic link (or not a folder): nothing is written through a link "
                       "in the site folder; replace it with a real folder or remove it"};
  }
  return ToolFailure{"cannot write " + path + ": " + errorText(err)};
}

// Opens the site folder itself, making it when missing (a link given as the site folder is the
// caller's choice and is followed).
int openSite(const std::string& site) {
  ::mkdir(site.c_str(), 0755);
  const int fd = ::open(site.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw refusal(site, errno);
  return fd;
}

// Steps down from `dir` into `name`, making it when missing; closes `dir`.
int stepInto(int dir, const std::string& name, const std::string& shown) {
  if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) {
    const int err = errno;
    ::close(dir);
    throw refusal(shown, err);
  }
  const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int err = errno;
  ::close(dir);
  if (next < 0) throw refusal(shown, err);
  return next;
}

// Opens the folder `relative` under `site` ("" for the site itself), making what is missing, never
// through a link; the path shown in messages in *shown.
int openSiteFolder(const std::string& site, std::string_view relative, std::string* shown) {
  int dir = openSite(site);
  *shown = site;
  size_t start = 0;
  while (start < relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    if (slash > start) {
      const std::string name(relative.substr(start, slash - start));
      *shown += "/" + name;
      dir = stepInto(dir, name, *shown);
    }
    start = slash + 1;
  }
  return dir;
}

// A name for a temporary file in a folder that nothing else writes to at the same time.
std::string temporaryName(std::string_view name) {
  return "." + std::string(name.substr(0, 200)) + ".tmp" + std::to_string(::getpid());
}

// The SHA-256 of the regular file `name` in `dir` when it has `size` bytes; "" otherwise (a link,
// a folder, another size, unreadable).
std::string storedDigest(int dir, const std::string& name, int64_t size) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st;
  std::string digest;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size) {
    Sha256 sha;
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) sha.update(buf.data(), size_t(n));
    }
    if (n == 0) digest = sha.hex();
  }
  ::close(fd);
  return digest;
}

// Copies `src` to the new file `name` in `dir` (which must not exist); the SHA-256 of the bytes.
std::string copyInto(const std::string& src, int dir, const std::string& name, const std::string& shown) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw ToolFailure("cannot read " + src + ": " + errorText(errno));
  const int out = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    throw refusal(shown, err);
  }
  Sha256 sha;
  std::vector<char> buf(1 << 20);
  std::string failure;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = "cannot read " + src + ": " + errorText(errno);
    if (n <= 0) break;
    sha.update(buf.data(), size_t(n));
    if (!writeAll(out, buf.data(), size_t(n))) {
      failure = "cannot write " + shown + ": " + errorText(errno);
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && failure.empty()) failure = "cannot write " + shown + ": " + errorText(errno);
  if (!failure.empty()) {
    ::unlinkat(dir, name.c_str(), 0);
    throw ToolFailure(failure);
  }
  return sha.hex();
}

// Renames `from` over `to`, both in `dir`; the temporary file is removed when that fails.
void renameIn(int dir, const std::string& from, const std::string& to, const std::string& shown) {
  if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, from.c_str(), 0);
    throw refusal(shown, err);
  }
}

// Closes a folder's descriptor on every way out.
struct Folder {
  int fd;
  ~Folder() { ::close(fd); }
};

}  // namespace

std::string storeSiteFile(const std::string& site, const std::string& store, const std::string& src,
                          const std::string& sha256, int64_t size, std::string_view relative) {
  std::string storeShown, shown;
  const Folder stored{openSiteFolder(site, store, &storeShown)};
  const size_t slash = relative.rfind('/');
  const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  const Folder dir{
      openSiteFolder(site, slash == std::string_view::npos ? "" : relative.substr(0, slash), &shown)};
  shown += "/" + name;
  // What lies under the name is replaced only when it is a file: a link or a folder is refused.
  if (struct stat st; ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) throw refusal(shown, ELOOP);
    if (!S_ISREG(st.st_mode)) throw refusal(shown, S_ISDIR(st.st_mode) ? EISDIR : EEXIST);
  }
  std::string digest = storedDigest(stored.fd, sha256, size);
  if (digest != sha256) {
    // Written beside the stored file and renamed over it: a file with other bytes under the digest's
    // name is replaced, never written into, since links may share it.
    const std::string temp = temporaryName(sha256);
    ::unlinkat(stored.fd, temp.c_str(), 0);
    digest = copyInto(src, stored.fd, temp, storeShown + "/" + temp);
    if (digest != sha256) {
      ::unlinkat(stored.fd, temp.c_str(), 0);
      return digest;  // the source changed since it was listed; nothing is linked
    }
    renameIn(stored.fd, temp, sha256, storeShown + "/" + sha256);
  }
  const std::string temp = temporaryName(name);
  ::unlinkat(dir.fd, temp.c_str(), 0);
  if (::linkat(stored.fd, sha256.c_str(), dir.fd, temp.c_str(), 0) != 0) {
    const int err = errno;
    // No hard link here (another file system, a link count at its limit): a copy of its own.
    if (err != EXDEV && err != EMLINK && err != EPERM && err != ENOTSUP) throw refusal(shown, err);
    digest = copyInto(src, dir.fd, temp, shown);
    if (digest != sha256) {
      ::unlinkat(dir.fd, temp.c_str(), 0);
      return digest;
    }
  }
  renameIn(dir.fd, temp, name, shown);
  return digest;
}

bool isManifestFileName(std::string_view siteRelative) {
  return siteRelative == "updates.json" || siteRelative == "updates.json.sig" ||
         siteRelative == "updates.json.tmp" || siteRelative == "updates.json.sig.tmp";
}

int createSiteFile(const std::string& site, std::string_view relative) {
  int dir = openSite(site);
  std::string shown = site;
  size_t start = 0;
  for (size_t slash; (slash = relative.find('/', start)) != std::string_view::npos; start = slash + 1) {
    if (slash == start) continue;
    const std::string name(relative.substr(start, slash - start));
    shown += "/" + name;
    dir = stepInto(dir, name, shown);
  }
  const std::string name(relative.substr(start));
  shown += "/" + name;
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  const int err = errno;
  ::close(dir);
  if (fd < 0) throw refusal(shown, err);
  return fd;
}

void replaceSiteFile(const std::string& site, const std::string& name, const std::string& text) {
  const int dir = openSite(site);
  const std::string temp = name + ".tmp";
  ::unlinkat(dir, temp.c_str(), 0);
  const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    ::close(dir);
    throw refusal(site + "/" + temp, err);
  }
  try {
    if (!writeAll(fd, text)) throw refusal(site + "/" + temp, errno ? errno : EIO);
    if (::fsync(fd) != 0) throw refusal(site + "/" + temp, errno);
  } catch (...) {
    ::close(fd);
    ::unlinkat(dir, temp.c_str(), 0);
    ::close(dir);
    throw;
  }
  const bool closed = ::close(fd) == 0;
  const int err = closed && ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0 ? 0 : errno;
  if (err) ::unlinkat(dir, temp.c_str(), 0);
  ::close(dir);
  if (err) throw refusal(site + "/" + name, err);
}

}  // namespace tavin
