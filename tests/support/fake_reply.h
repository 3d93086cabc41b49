// In-memory reply and sources for delivery tests: records the head as it went out and the body,
// and how the body was produced (sendfile ranges, writes).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_source.h"
#include "http/reply.h"

namespace tavin::test {

class FakeReply : public http::Reply {
 public:
  explicit FakeReply(bool head = false) : head_(head) {}

  http::Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent_ = headers_;
  }
  bool write(std::string_view data) override {
    writeHeader(200);
    ++writes;
    if (!head_) body.append(data);
    return true;
  }
  bool sendFile(int fd, int64_t offset, int64_t length) override {
    writeHeader(200);
    sendFiles.emplace_back(offset, length);
    std::string buf(static_cast<size_t>(length), '\0');
    ssize_t got = ::pread(fd, buf.data(), buf.size(), offset);
    if (got < 0) return false;
    buf.resize(static_cast<size_t>(got));
    if (!head_) body += buf;
    return got == length;
  }
  bool statusSent() const override { return status_ != 0; }
  int status() const override { return status_; }
  bool failed() const override { return false; }

  // The headers as they were when the status went out.
  const http::Headers& sent() const { return sent_; }

  std::string body;
  int writes = 0;
  std::vector<std::pair<int64_t, int64_t>> sendFiles;  // (offset, length)

 private:
  bool head_;
  int status_ = 0;
  http::Headers headers_;
  http::Headers sent_;
};

// A seekable in-memory source with neither a file window nor a memory view, so content delivery
// has to read it; optionally refuses to seek (fails after `seekLimit` successful seeks).
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string data, int seekLimit = -1)
      : data_(std::move(data)), seekLimit_(seekLimit) {}
  int64_t read(char* buf, int64_t n) override {
    int64_t left = static_cast<int64_t>(data_.size()) - pos_;
    int64_t k = std::max<int64_t>(0, std::min(n, left));
    data_.copy(buf, static_cast<size_t>(k), static_cast<size_t>(pos_));
    pos_ += k;
    bytesRead += k;
    return k;
  }
  int64_t seek(int64_t offset, int whence) override {
    if (seekLimit_ == 0) return -1;
    if (seekLimit_ > 0) --seekLimit_;
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : static_cast<int64_t>(data_.size());
    if (base + offset < 0) return -1;
    pos_ = base + offset;
    return pos_;
  }
  int64_t bytesRead = 0;

 protected:
  std::string data_;
  int64_t pos_ = 0;
  int seekLimit_;
};

// A source held in memory whole, like a deflated pack entry.
class BufferSource : public StringSource {
 public:
  using StringSource::StringSource;
  std::optional<std::string_view> memory() const override { return std::string_view(data_); }
};

// A source best read forward only, like a streamed inflated entry: counts the reads that begin
// before the end of the one before (each would start the inflater again from the first byte).
class ForwardOnlySource : public StringSource {
 public:
  using StringSource::StringSource;
  bool forwardOnly() const override { return true; }
  int64_t read(char* buf, int64_t n) override {
    if (pos_ < readEnd_) ++stepsBack;
    const int64_t got = StringSource::read(buf, n);
    readEnd_ = pos_;
    return got;
  }
  int stepsBack = 0;

 private:
  int64_t readEnd_ = 0;
};

}  // namespace tavin::test
