#include "base/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace tavin {

bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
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

}  // namespace tavin
