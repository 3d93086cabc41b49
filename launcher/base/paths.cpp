/*
 * Treats paths first as text and then as files. Cleaning splits a path into elements and rebuilds
 * it without consulting the disk, so links are not resolved, and joining always ends in that
 * cleaning. The functions that do touch the disk report failure through errno values, which they
 * save before any further call can change them.
 */
#include "base/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tavin {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // "/a/../../b" becomes "/b", as the second ".." has nothing left to remove at the root;
      // "a/../../b" becomes "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);  // a relative path keeps the ".." it cannot resolve
      }
      continue;
    }
    out.push_back(elem);
  }
  if (out.empty() && !rooted) return ".";
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  return result;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // Joining an empty first part with "/" would turn the relative "b" into the rooted "/b".
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  return joinPath(joinPath(a, b), c);
}

std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int makeDirectories(const std::string& path, unsigned mode, std::string& failed) {
  struct stat st;
  // An existing folder ends the recursion, so only the missing tail of the path is created.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    failed = path;
    return ENOTDIR;
  }
  // Make the parent first, then this one.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // For "/a/b//", end is 4, slash 3 and parentEnd 2, so the parent is "/a". A parentEnd of 0 means
  // the parent is the root or the current folder, and nothing is made for it.
  size_t slash = end;
  while (slash > 0 && path[slash - 1] != '/') --slash;
  size_t parentEnd = slash;
  while (parentEnd > 0 && path[parentEnd - 1] == '/') --parentEnd;
  if (parentEnd > 0) {
    if (const int err = makeDirectories(path.substr(0, parentEnd), mode, failed)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the stat inside isDirectory may overwrite errno.
    const int err = errno;
    if (isDirectory(path)) return 0;  // made meanwhile by someone else
    failed = path;
    return err;
  }
  return 0;
}

int openRegularFile(const std::string& path, struct stat* status) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  const bool statFailed = ::fstat(fd, &st) != 0;
  if (statFailed || !S_ISREG(st.st_mode)) {
    // Kept across close, which may change errno.
    const int err = statFailed ? errno : ENOENT;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (status) *status = st;
  return fd;
}

}  // namespace tavin
