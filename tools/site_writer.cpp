#include "site_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd_io.h"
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

}  // namespace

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
