/*
 * Loops over read and write calls until a whole transfer is done or has failed, and builds
 * whole-file reading and replacing on them. Failures come back as false or an empty optional, and
 * the two transfer loops also leave a meaningful errno.
 */
#include "base/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/paths.h"

namespace tavin {

bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    // Without this a write that moves nothing would loop forever; errno is set because the call
    // itself reported no error.
    if (w == 0) {
      errno = EIO;
      return false;
    }
    data += w;
    n -= size_t(w);
  }
  return true;
}

bool readFullAt(int fd, char* buf, int64_t n, int64_t off) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, buf, size_t(n), off);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) {
      errno = 0;
      return false;
    }
    buf += r;
    n -= r;
    off += r;
  }
  return true;
}

std::optional<std::string> readSmallFile(const std::string& path, size_t limit) {
  struct stat st {};
  const int fd = openRegularFile(path, &st);
  if (fd < 0) return std::nullopt;
  if (uint64_t(st.st_size) > limit) {
    ::close(fd);
    return std::nullopt;
  }
  // One byte beyond the size it had: a file that grew since is read up to the limit and refused.
  std::string text(size_t(st.st_size) + 1, '\0');
  size_t got = 0;
  for (ssize_t n; got < text.size(); got += size_t(n)) {
    n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) {
      // A count of 0 makes the loop's own step add nothing, and the read is tried again.
      n = 0;
    } else if (n < 0) {
      ::close(fd);
      return std::nullopt;
    } else if (n == 0) {
      break;
    }
    // A full buffer doubles, up to limit + 1. With a limit of 1000 and a file first seen at 300
    // bytes it goes 301, 602, 1001; filling the last one proves the file too long.
    if (got + size_t(n) == text.size() && text.size() <= limit)
      text.resize(std::min(limit + 1, text.size() * 2));
  }
  ::close(fd);
  if (got > limit) return std::nullopt;
  text.resize(got);
  return text;
}

bool replaceFile(const std::string& path, std::string_view text) {
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // Flushed before the rename, so the new name never points at text not yet on disk.
  bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

}  // namespace tavin
