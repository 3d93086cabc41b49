/*
 * Reads an open file with pread at pos_, so the descriptor's own offset stays put, and treats the
 * size given at construction as the end even if the file grows later.
 */
#include "delivery/file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace tavin {

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<FileSource> FileSource::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, which the caller reads to learn why fstat failed.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return nullptr;
  }
  return std::make_unique<FileSource>(fd, static_cast<int64_t>(st.st_size));
}

int64_t FileSource::read(char* buf, int64_t n) {
  if (n <= 0 || pos_ >= size_) return 0;
  ssize_t got;
  do {
    got = ::pread(fd_, buf, static_cast<size_t>(std::min(n, size_ - pos_)), pos_);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  pos_ += got;
  return got;
}

int64_t FileSource::seek(int64_t offset, int whence) {
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : whence == SEEK_END ? size_ : -1;
  // An unknown whence has base -1 and is refused. A position past the end is allowed; read then
  // returns 0.
  if (base < 0 || offset < -base) return -1;
  pos_ = base + offset;
  return pos_;
}

}  // namespace tavin
