// An open file on disk as a byte source: positioned reads, and a file window for sendfile(2).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/byte_source.h"

namespace tavin {

class FileSource : public ByteSource {
 public:
  // Takes ownership of `fd` (closed by the destructor); `size` is the file's size at open.
  FileSource(int fd, int64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // Opens `path` read-only and reads its status; on failure returns nullptr with errno set.
  static std::unique_ptr<FileSource> open(const std::string& path);

  int64_t read(char* buf, int64_t n) override;
  int64_t seek(int64_t offset, int whence) override;
  std::optional<FileWindow> window() const override { return FileWindow{fd_, 0, size_}; }

  int fd() const { return fd_; }
  int64_t size() const { return size_; }

 private:
  int fd_;
  int64_t size_;
  int64_t pos_ = 0;
};

}  // namespace tavin
