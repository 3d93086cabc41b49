// One accepted socket: a read buffer in front of blocking reads, and whole writes.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace tavin::http::detail {

using Clock = std::chrono::steady_clock;

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }

  // Bytes received and not yet consumed.
  std::string_view buffered() const { return {buf_.get() + pos_, end_ - pos_}; }
  // The same bytes, writable: a request line is normalised in place before it is parsed.
  char* bufferedData() { return buf_.get() + pos_; }
  void consume(size_t n) { pos_ += n; }

  // Receives more bytes into the buffer, waiting at most until `deadline` when one is given.
  // Returns the count read; 0 at end of stream; -1 on error, timeout, or a buffer already at
  // `maxBuffer` bytes; kNoBufferSpace when the buffer must grow and the read buffers of all
  // connections together already hold their budget (256 MiB beyond 8 KiB each).
  static constexpr ssize_t kNoBufferSpace = -2;
  ssize_t fill(std::optional<Clock::time_point> deadline, size_t maxBuffer);

  // Writes every byte of the vectors; `more` tells the kernel further data follows at once.
  bool sendAll(iovec* iov, int count, bool more = false);
  bool sendAll(std::string_view data, bool more = false);

  // Sends `length` bytes of `fd` from `offset` with sendfile(2); false on error or early end of file.
  bool sendFile(int fd, int64_t offset, int64_t length);

  // Ends the connection politely after an error reply: stops writing, then reads and drops what
  // the peer still sends for a short while so the reply is not lost to a reset.
  void lingerClose();

  // Gives back a buffer grown by a large head once it is empty again.
  void shrink();

 private:
  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, pos_ = 0, end_ = 0;
};

}  // namespace tavin::http::detail
