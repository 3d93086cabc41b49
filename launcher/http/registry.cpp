#include "http/registry.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace tavin::http::detail {

namespace {

// At or below this many connections the server is back at rest (a page keeps a few open).
constexpr size_t kFewConnections = 8;
// Connections that may come and go, a few at a time, before memory is handed back anyway.
constexpr size_t kTrimAfterEnded = 64;

// Whether descriptors run short: the newest connection's descriptor (the lowest free one, so all
// below it are in use) or the number of connections has reached the limit less a reserve kept
// for the files and sockets that requests themselves open.
bool descriptorsShort(int newest, size_t connections) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return false;
  const uint64_t limit = rl.rlim_cur;
  const uint64_t reserve = std::clamp<uint64_t>(limit / 8, 16, 64);
  const uint64_t threshold = limit > reserve ? limit - reserve : 0;
  return uint64_t(newest) >= threshold || connections >= threshold;
}

}  // namespace

void Registry::move(Entry& e, int fd, State to) {
  if (e.state == State::head) heads_.erase(e.at);
  if (e.state == State::idle) idle_.erase(e.at);
  e.state = to;
  if (to == State::head) e.at = heads_.insert(heads_.end(), fd);
  if (to == State::idle) e.at = idle_.insert(idle_.end(), fd);
}

bool Registry::closeOne(int except) {
  std::list<int>& from = !idle_.empty() ? idle_ : heads_;
  if (from.empty() || from.front() == except) return false;
  const int fd = from.front();
  Entry& e = fds_.at(fd);
  move(e, fd, State::busy);  // out of both lists; its thread sees `closed` and ends
  e.closed = true;
  ::shutdown(fd, SHUT_RDWR);
  return true;
}

void Registry::add(int fd) {
  std::lock_guard lock(mu_);
  Entry& e = fds_[fd];
  e = Entry{};
  e.at = heads_.insert(heads_.end(), fd);
  peak_ = std::max(peak_, fds_.size());
  if (descriptorsShort(fd, fds_.size())) closeOne(fd);
}

void Registry::idle(int fd) {
  std::lock_guard lock(mu_);
  move(fds_.at(fd), fd, State::idle);
  if (idle_.size() > kMaxIdle) closeOne(fd);
}

bool Registry::awaitingHead(int fd) {
  std::lock_guard lock(mu_);
  Entry& e = fds_.at(fd);
  if (e.closed) return false;
  move(e, fd, State::head);
  return true;
}

bool Registry::busy(int fd) {
  std::lock_guard lock(mu_);
  Entry& e = fds_.at(fd);
  if (e.closed) return false;
  move(e, fd, State::busy);
  return true;
}

void Registry::waiting(int fd) {
  std::lock_guard lock(mu_);
  Entry& e = fds_.at(fd);
  if (!e.closed) move(e, fd, State::head);
}

void Registry::remove(int fd) {
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    if (const auto it = fds_.find(fd); it != fds_.end()) {
      move(it->second, fd, State::busy);
      fds_.erase(it);
    }
    ::close(fd);
    ++ended_;
    // Back at rest: hand back what the connections freed (the allocator keeps freed memory of its
    // per-thread arenas otherwise), whatever the load before was.
    if (fds_.size() <= kFewConnections && (peak_ > kFewConnections || ended_ >= kTrimAfterEnded)) {
      peak_ = fds_.size();
      ended_ = 0;
      trim = true;
    }
  }
  if (trim) ::malloc_trim(0);
}

bool Registry::makeRoom() {
  std::lock_guard lock(mu_);
  return closeOne(-1);
}

}  // namespace tavin::http::detail
