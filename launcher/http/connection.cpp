/*
 * Moves bytes between one socket and its owner: fill() receives into a buffer that the caller
 * reads and consumes, and sendAll() and sendFile() write directly until the socket is full. What
 * follows depends on waits_: a waiting connection polls and carries on, while the other kind puts
 * the rest in queue_ for flush() to send later. Once something is queued, later writes join behind
 * it, so the order of the bytes holds. Buffer growth is charged to one atomic total shared by all
 * connections, and release() gives back the charge and the queued descriptors, though fd_ stays
 * open.
 */
#include "http/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace tavin::http::detail {

namespace {
constexpr size_t kInitialBuffer = 8 * 1024;
constexpr size_t kShrinkAbove = 64 * 1024;

// What the read buffers of all connections may hold together beyond their first kInitialBuffer
// bytes each: one head may take 1 MiB, but a few hundred of them must not take the machine.
constexpr size_t kBufferBudget = 256 << 20;
std::atomic<size_t> buffersHeld{0};

// The part of a buffer that counts against the budget: 8 KiB costs nothing, 64 KiB costs 56 KiB,
// and 1 MiB costs 1016 KiB, so 258 buffers of that size fit.
size_t charged(size_t capacity) {
  return capacity > kInitialBuffer ? capacity - kInitialBuffer : 0;
}

// The total never exceeds kBufferBudget, so the subtraction cannot wrap. A failed exchange reloads
// held, and the check runs again on the fresh value. Relaxed order is enough because the counter
// guards no other data.
bool takeBudget(size_t n) {
  size_t held = buffersHeld.load(std::memory_order_relaxed);
  do {
    if (n > kBufferBudget - held) return false;
  } while (!buffersHeld.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

void giveBudget(size_t n) {
  buffersHeld.fetch_sub(n, std::memory_order_relaxed);
}

// Waits until the socket is readable or the deadline passes; false on timeout or error.
bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    // The cast drops the fraction, so one is added for poll: with 2.7 ms left it waits 3 ms rather
    // than waking early. With less than 1 ms left the deadline counts as passed, even if bytes are
    // there.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left + 1, INT32_MAX)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}
}  // namespace

// May move or replace the buffer, so views from buffered() and bufferedData() must be taken again
// afterwards.
ssize_t Connection::fill(std::optional<Clock::time_point> deadline, size_t maxBuffer) {
  if (pos_ == end_) pos_ = end_ = 0;
  // Consumed space at the front is reused before the buffer grows; after this move there is room
  // at the end and the growth below is skipped.
  if (end_ == cap_ && pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == cap_) {
    if (cap_ >= maxBuffer) return -1;
    size_t grown = std::min(maxBuffer, cap_ == 0 ? kInitialBuffer : cap_ * 2);
    // Both buffers exist during the copy, so the new one is charged in full before the old charge
    // is returned: going from 16 to 32 KiB takes 24 KiB, then gives back 8.
    if (!takeBudget(charged(grown))) return kNoBufferSpace;
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (end_ > pos_) std::memcpy(bigger.get(), buf_.get() + pos_, end_ - pos_);
    buf_ = std::move(bigger);
    end_ -= pos_;
    pos_ = 0;
    giveBudget(charged(cap_));
    cap_ = grown;
  }
  if (deadline && !waitReadable(fd_, *deadline)) return -1;
  for (;;) {
    ssize_t n = ::recv(fd_, buf_.get() + end_, cap_ - end_, 0);
    if (n >= 0) {
      end_ += static_cast<size_t>(n);
      return n;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!waits_) return kWouldBlock;
    // A nonblocking socket on a thread that may wait: wait for it as a blocking read would.
    if (!waitReadable(fd_, deadline.value_or(Clock::time_point::max()))) return -1;
  }
}

Connection::~Connection() {
  release();
}

// Harmless to repeat: a second call finds no capacity to return and an empty queue, so the
// destructor may follow an explicit release.
void Connection::release() {
  giveBudget(charged(cap_));
  buf_.reset();
  cap_ = pos_ = end_ = 0;
  for (const Pending& p : queue_) {
    if (p.fd >= 0) ::close(p.fd);
  }
  queue_.clear();
}

void Connection::shrink() {
  // Only an empty buffer may go, or unread bytes would be lost. Those up to 64 KiB are kept for
  // reuse.
  if (cap_ > kShrinkAbove && pos_ == end_) {
    giveBudget(charged(cap_));
    buf_.reset();
    cap_ = pos_ = end_ = 0;
  }
}

bool Connection::waitWritable() {
  for (;;) {
    pollfd p{fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, -1);
    // A hang-up alone still counts as ready; the next send then reports the error.
    if (r > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0;
    if (r < 0 && errno != EINTR) return false;
  }
}

void Connection::queueBytes(const iovec* iov, int count) {
  Pending p;
  for (int i = 0; i < count; ++i) p.bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  if (!p.bytes.empty()) queue_.push_back(std::move(p));
}

// True means the bytes were sent or queued, not that they have all left. The caller's iovec array
// is altered along the way.
bool Connection::sendAll(iovec* iov, int count, bool more) {
  if (!queue_.empty()) {
    queueBytes(iov, count);  // behind what waits already, in order
    return true;
  }
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. MSG_DONTWAIT makes even a
    // blocking socket report that it is full, so the choice between waiting and queueing is made
    // here.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!waits_) {
        queueBytes(iov, count);
        return true;
      }
      if (!waitWritable()) return false;
      continue;
    }
    auto left = static_cast<size_t>(n);
    // Skips the vectors sent whole, then trims the next: with lengths 100 and 50 and 120 bytes
    // sent, the first is dropped and the second starts at 20 with 30 left.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool Connection::sendAll(std::string_view data, bool more) {
  iovec v{const_cast<char*>(data.data()), data.size()};
  return sendAll(&v, 1, more);
}

bool Connection::sendFile(int fd, int64_t offset, int64_t length) {
  auto off = static_cast<off_t>(offset);
  while (length > 0) {
    if (!queue_.empty() || !waits_) {
      if (queue_.empty()) {
        // Whatever the socket takes at once goes now; only the rest is queued.
        ssize_t n =
            ::sendfile(fd_, fd, &off, static_cast<size_t>(std::min<int64_t>(length, int64_t{1} << 30)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (n == 0) return false;
        if (n > 0) {
          length -= n;
          continue;
        }
      }
      Pending p;
      p.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (p.fd < 0) return false;
      // sendfile has advanced off past what went out, so the queued window starts at the first
      // unsent byte.
      p.offset = off;
      p.length = length;
      queue_.push_back(std::move(p));
      return true;
    }
    size_t chunk = static_cast<size_t>(std::min<int64_t>(length, int64_t{1} << 30));
    ssize_t n = ::sendfile(fd_, fd, &off, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable()) continue;
      return false;
    }
    if (n == 0) return false;  // the file ended early: the promised bytes cannot be sent
    length -= n;
  }
  return true;
}

// Progress is kept in the front entry, so a call after kFull resumes at the exact byte. After
// kFailed the entry stays, and release() closes its descriptor.
Connection::Flush Connection::flush() {
  while (!queue_.empty()) {
    Pending& p = queue_.front();
    if (p.fd < 0) {
      while (p.at < p.bytes.size()) {
        ssize_t n = ::send(fd_, p.bytes.data() + p.at, p.bytes.size() - p.at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EINTR) continue;
          return errno == EAGAIN || errno == EWOULDBLOCK ? Flush::kFull : Flush::kFailed;
        }
        p.at += static_cast<size_t>(n);
      }
    } else {
      while (p.length > 0) {
        auto off = static_cast<off_t>(p.offset);
        ssize_t n =
            ::sendfile(fd_, p.fd, &off, static_cast<size_t>(std::min<int64_t>(p.length, int64_t{1} << 30)));
        if (n < 0) {
          if (errno == EINTR) continue;
          return errno == EAGAIN || errno == EWOULDBLOCK ? Flush::kFull : Flush::kFailed;
        }
        if (n == 0) return Flush::kFailed;  // the file ended early
        p.offset += n;
        p.length -= n;
      }
      ::close(p.fd);
    }
    queue_.pop_front();
  }
  return Flush::kFlushed;
}

void Connection::lingerClose() {
  ::shutdown(fd_, SHUT_WR);
  // Closing a socket with unread input can make TCP send a reset. The deadline is fixed before the
  // loop, so a slow trickle cannot extend it, and the total is capped at about 256 KiB.
  auto deadline = Clock::now() + std::chrono::milliseconds(500);
  char sink[4096];
  size_t total = 0;
  while (total < 256 * 1024 && waitReadable(fd_, deadline)) {
    ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

}  // namespace tavin::http::detail
