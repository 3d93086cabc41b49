// One accepted socket: a read buffer in front of its reads, and whole writes. The socket may be
// nonblocking: where the connection may wait (a pool thread, a connection served on its own
// thread) a read or write that cannot go on at once waits for the socket; on an event loop it
// never waits: a read says so, and what a write cannot send now is queued for flush().
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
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

  // Whether reads and writes wait for the socket (the default) or never wait (an event loop).
  void setWaiting(bool waits) { waits_ = waits; }
  bool waits() const { return waits_; }

  // Bytes received and not yet consumed.
  std::string_view buffered() const { return {buf_.get() + pos_, end_ - pos_}; }
  // The same bytes, writable: a request line is normalised in place before it is parsed.
  char* bufferedData() { return buf_.get() + pos_; }
  void consume(size_t n) { pos_ += n; }

  // Receives more bytes into the buffer, waiting at most until `deadline` when one is given.
  // Returns the count read; 0 at end of stream; -1 on error, timeout, or a buffer already at
  // `maxBuffer` bytes; kNoBufferSpace when the buffer must grow and the read buffers of all
  // connections together already hold their budget (256 MiB beyond 8 KiB each); kWouldBlock when
  // the connection does not wait and no byte is there yet.
  static constexpr ssize_t kNoBufferSpace = -2;
  static constexpr ssize_t kWouldBlock = -3;
  ssize_t fill(std::optional<Clock::time_point> deadline, size_t maxBuffer);

  // Writes every byte of the vectors; `more` tells the kernel further data follows at once. On a
  // connection that does not wait, what the socket does not take now is copied into the queue.
  bool sendAll(iovec* iov, int count, bool more = false);
  bool sendAll(std::string_view data, bool more = false);

  // Sends `length` bytes of `fd` from `offset` with sendfile(2); false on error or early end of file.
  // On a connection that does not wait, what the socket does not take now is queued with a
  // duplicate of `fd`, so the caller may close its own.
  bool sendFile(int fd, int64_t offset, int64_t length);

  // Whether queued bytes wait for the socket.
  bool queued() const { return !queue_.empty(); }
  // Sends queued bytes without waiting: kFlushed when all went, kFull when the socket took what it
  // could, kFailed on an error (the connection is then of no further use).
  enum class Flush { kFlushed, kFull, kFailed };
  Flush flush();

  // Ends the connection politely after an error reply: stops writing, then reads and drops what
  // the peer still sends for a short while so the reply is not lost to a reset.
  void lingerClose();

  // Gives back a buffer grown by a large head once it is empty again.
  void shrink();

  // Gives back the buffer and drops what is queued, at the connection's end.
  void release();

 private:
  // Bytes or a file window not yet sent; `fd` is a duplicate owned by the queue.
  struct Pending {
    std::string bytes;
    size_t at = 0;
    int fd = -1;
    int64_t offset = 0, length = 0;
  };
  bool waitWritable();
  void queueBytes(const iovec* iov, int count);

  int fd_;
  bool waits_ = true;
  std::deque<Pending> queue_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, pos_ = 0, end_ = 0;
};

}  // namespace tavin::http::detail
