#include "http/event_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavin::http::detail {

namespace {

// Threads that may answer requests waiting at once: bodies, lock holders, slow sources. More
// requests of that kind wait for one of them; the loops go on answering everything else.
constexpr size_t kPoolThreads = 64;
// Connections one loop takes from the backlog before it looks at its others again.
constexpr int kAcceptBatch = 64;
// How long a refused connection is read and dropped before it is closed, and how much of it.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 * 1024;

char listenTag, wakeTag;  // epoll's marks for the listening socket and the wake-up descriptor

bool temporaryAcceptError(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EPERM || e == ETIMEDOUT;
}

}  // namespace

struct EventLoop::Conn {
  Conn(int fd, std::string from) : c(fd), remote(std::move(from)) { c.setWaiting(false); }
  Connection c;
  std::string remote;
  Phase phase = Phase::head;
  uint32_t events = 0;                 // what epoll watches; 0 when it does not know the socket
  std::list<Conn*>* timers = nullptr;  // the deadline list it is on, if any
  std::list<Conn*>::iterator timer;
  Clock::time_point deadline;
  std::unique_ptr<Exchange> ex;  // the request being read or answered
  Outcome then = Outcome::keep;  // what follows once the queued reply is out
  size_t lingered = 0;
  bool dead = false;
};

ServerCore::ServerCore(int fd, Handler h, std::chrono::milliseconds limit, size_t count)
    : listenFd(fd), handler(std::move(h)), headLimit(limit), pool(kPoolThreads) {
  for (size_t i = 0; i < count; ++i) loops.push_back(std::make_unique<EventLoop>(*this));
}

void ServerCore::stop() {
  stopping.store(true);
  for (const auto& loop : loops) loop->wake();
}

EventLoop::EventLoop(ServerCore& core) : core_(core) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &wakeTag;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &ev);
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = &listenTag;
  listening_ = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, core_.listenFd, &ev) == 0;
}

EventLoop::~EventLoop() {
  for (Conn* k : std::vector<Conn*>(conns_.begin(), conns_.end())) close(k);  // when run() never ran
  ::close(wakeFd_);
  ::close(epoll_);
}

void EventLoop::wake() {
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void EventLoop::run() {
  epoll_event events[64];
  for (;;) {
    if (!stopSeen_ && core_.stopping.load()) beginStop();
    if (stopSeen_ && conns_.empty()) break;
    const int n = ::epoll_wait(epoll_, events, 64, timeout());
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "http: epoll_wait: %s\n", std::strerror(errno));
      core_.stop();
    }
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listenTag) {
        accept();
      } else if (tag == &wakeTag) {
        uint64_t count;
        (void)!::read(wakeFd_, &count, sizeof count);
        fromPool();
      } else if (auto* k = static_cast<Conn*>(tag); !k->dead) {
        onEvent(k, events[i].events);
      }
    }
    expire();
    ended_.clear();
  }
}

void EventLoop::accept() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd =
        ::accept4(core_.listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int e = errno;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      if (!temporaryAcceptError(e)) {
        core_.stop();  // the listening socket was shut down, or is broken: serving ends
        return;
      }
      // Out of descriptors: free one by closing the longest-idle connection (or the longest
      // waiting head), and take no new ones on this loop for a moment.
      if (e == EMFILE || e == ENFILE) core_.registry.makeRoom();
      acceptPause_ = acceptPause_.count() == 0 ? std::chrono::milliseconds(5)
                                               : std::min(acceptPause_ * 2, std::chrono::milliseconds(1000));
      std::fprintf(stderr, "http: accept error: %s; retrying in %lldms\n", std::strerror(e),
                   static_cast<long long>(acceptPause_.count()));
      pauseAccepting(acceptPause_);
      return;
    }
    acceptPause_ = std::chrono::milliseconds(0);
    if (core_.stopping.load()) {
      ::close(fd);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* k = new Conn(fd, peerName(addr));
    conns_.insert(k);
    setTimer(k, headTimers_, Clock::now() + core_.headLimit);
    // Keeps descriptors for the requests to come: another connection may make room.
    core_.registry.add(fd);
    watch(k, EPOLLIN);
  }
}

void EventLoop::pauseAccepting(std::chrono::milliseconds pause) {
  if (listening_) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, core_.listenFd, nullptr);
  listening_ = false;
  resumeAccept_ = Clock::now() + pause;
}

void EventLoop::onEvent(Conn* k, uint32_t) {
  switch (k->phase) {
    case Phase::idle:
    case Phase::head:
      advance(k);
      return;
    case Phase::writing:
      switch (k->c.flush()) {
        case Connection::Flush::kFull:
          return;
        case Connection::Flush::kFailed:
          return close(k);
        case Connection::Flush::kFlushed:
          proceed(k, k->then);
          if (!k->dead && k->phase == Phase::idle) advance(k);
          return;
      }
      return;
    case Phase::linger:
      return lingerRead(k);
    case Phase::pool:
      return;
  }
}

// Reads and answers requests while their bytes are at hand; returns when the connection waits
// for its socket or the pool, or has ended.
void EventLoop::advance(Conn* k) {
  for (;;) {
    if (k->phase == Phase::idle) {
      if (stopSeen_) return close(k);
      // An idle kept-alive connection waits without limit; the head's clock starts with its bytes.
      if (k->c.buffered().size() < 4) {
        const ssize_t n = k->c.fill(std::nullopt, kMaxBuffer);
        if (n == Connection::kWouldBlock) return;
        if (n <= 0) return close(k);
        continue;
      }
      if (!core_.registry.awaitingHead(k->c.fd())) return close(k);
      k->phase = Phase::head;
      setTimer(k, headTimers_, Clock::now() + core_.headLimit);
    }
    if (!k->ex) k->ex = std::make_unique<Exchange>();
    switch (readHead(k->c, *k->ex, std::nullopt)) {
      case HeadRead::more:
        return;
      case HeadRead::ended:
        return close(k);
      case HeadRead::refused:
        clearTimer(k);
        return after(k, Outcome::linger);
      case HeadRead::complete:
        clearTimer(k);
        serveHead(k);
        break;
    }
    if (k->dead || k->phase != Phase::idle) return;
  }
}

void EventLoop::serveHead(Conn* k) {
  Exchange& ex = *k->ex;
  if (!core_.registry.busy(k->c.fd())) return close(k);
  k->c.shrink();
  if (!acceptHead(k->c, ex, k->remote)) return after(k, Outcome::linger);
  if (!ex.parser.is_done()) return toPool(k);  // a body follows: reading it may wait
  const Outcome outcome = answerOnLoop(k->c, ex, core_.handler);
  if (outcome == Outcome::deferred) return toPool(k);
  after(k, outcome);
}

void EventLoop::after(Conn* k, Outcome outcome) {
  if (k->c.queued()) {
    k->then = outcome;
    k->phase = Phase::writing;
    watch(k, EPOLLOUT);
    return;
  }
  proceed(k, outcome);
}

void EventLoop::proceed(Conn* k, Outcome outcome) {
  k->ex.reset();
  switch (outcome) {
    case Outcome::keep:
      core_.registry.idle(k->c.fd());
      k->phase = Phase::idle;
      watch(k, EPOLLIN);
      return;
    case Outcome::linger:
      return startLinger(k);
    case Outcome::close:
    case Outcome::deferred:
      return close(k);
  }
}

void EventLoop::toPool(Conn* k) {
  k->phase = Phase::pool;
  watch(k, 0);
  core_.pool.run([this, k] {
    k->c.setWaiting(true);
    Outcome outcome = answer(k->c, *k->ex, core_.handler, &core_.registry, core_.headLimit);
    if (outcome == Outcome::linger) {
      k->c.lingerClose();
      outcome = Outcome::close;
    }
    k->ex.reset();
    k->c.setWaiting(false);
    // Handed back under the lock, wake-up included: once the loop has taken it, nothing here
    // touches the loop again.
    std::lock_guard lock(backMu_);
    back_.emplace_back(k, outcome);
    wake();
  });
}

void EventLoop::fromPool() {
  std::vector<std::pair<Conn*, Outcome>> back;
  {
    std::lock_guard lock(backMu_);
    back.swap(back_);
  }
  for (const auto& [k, outcome] : back) {
    if (outcome != Outcome::keep || stopSeen_) {
      close(k);
      continue;
    }
    proceed(k, outcome);
    advance(k);  // the next request may be buffered already
  }
}

void EventLoop::startLinger(Conn* k) {
  ::shutdown(k->c.fd(), SHUT_WR);
  k->phase = Phase::linger;
  k->lingered = 0;
  watch(k, EPOLLIN);
  setTimer(k, lingerTimers_, Clock::now() + kLinger);
  lingerRead(k);
}

void EventLoop::lingerRead(Conn* k) {
  char sink[4096];
  while (k->lingered < kLingerBytes) {
    const ssize_t n = ::recv(k->c.fd(), sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) {
      k->lingered += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    break;
  }
  close(k);
}

void EventLoop::close(Conn* k) {
  k->dead = true;
  clearTimer(k);
  conns_.erase(k);
  // Its memory goes before the registry may hand memory back to the system.
  k->ex.reset();
  k->c.release();
  core_.registry.remove(k->c.fd());  // closes the socket, which epoll then forgets
  ended_.emplace_back(k);            // freed after this round: its events may still be in hand
}

void EventLoop::watch(Conn* k, uint32_t events) {
  if (events == k->events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = k;
  const int op = k->events == 0 ? EPOLL_CTL_ADD : events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
  ::epoll_ctl(epoll_, op, k->c.fd(), &ev);
  k->events = events;
}

void EventLoop::setTimer(Conn* k, std::list<Conn*>& timers, Clock::time_point deadline) {
  clearTimer(k);
  k->deadline = deadline;
  k->timer = timers.insert(timers.end(), k);  // every deadline of a list is set the same time ahead
  k->timers = &timers;
}

void EventLoop::clearTimer(Conn* k) {
  if (!k->timers) return;
  k->timers->erase(k->timer);
  k->timers = nullptr;
}

int EventLoop::timeout() const {
  std::optional<Clock::time_point> first;
  auto consider = [&](Clock::time_point t) { first = first ? std::min(*first, t) : t; };
  if (!headTimers_.empty()) consider(headTimers_.front()->deadline);
  if (!lingerTimers_.empty()) consider(lingerTimers_.front()->deadline);
  if (!listening_ && !stopSeen_) consider(resumeAccept_);
  if (!first) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

void EventLoop::expire() {
  const Clock::time_point now = Clock::now();
  // A head that missed its deadline, or a refused connection lingered long enough: closed
  // without another word.
  while (!headTimers_.empty() && headTimers_.front()->deadline <= now) {
    // Bytes that arrived in time count, even when the loop comes to them late: read what is
    // there, and close the connection only if its head is still not complete.
    Conn* k = headTimers_.front();
    advance(k);
    if (!k->dead && k->timers == &headTimers_ && k->deadline <= now) close(k);
  }
  while (!lingerTimers_.empty() && lingerTimers_.front()->deadline <= now) close(lingerTimers_.front());
  if (!listening_ && !stopSeen_ && now >= resumeAccept_) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &listenTag;
    listening_ = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, core_.listenFd, &ev) == 0;
  }
}

void EventLoop::beginStop() {
  stopSeen_ = true;
  if (listening_) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, core_.listenFd, nullptr);
  listening_ = false;
  // Every connection wakes to its end: those on the pool come back and are closed.
  for (Conn* k : conns_) ::shutdown(k->c.fd(), SHUT_RDWR);
}

}  // namespace tavin::http::detail
