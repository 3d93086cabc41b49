// The server's event loops, one per core, on one shared listening socket. Each loop accepts
// (nonblocking, level-triggered, EPOLLEXCLUSIVE so one loop wakes per connection), reads heads
// against their deadline, and answers bodiless requests itself: the handler runs on the loop,
// its writes go out at once or queue in the connection and are flushed when the socket has room.
// A request with a body, or one whose handler defers (see Reply::mayWait), goes to the worker
// pool with its connection and comes back when answered; a connection's requests stay in order
// because it is in one place at a time. Private to the server.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "http/connection.h"
#include "http/exchange.h"
#include "http/registry.h"
#include "http/reply.h"
#include "http/worker_pool.h"

namespace tavin::http::detail {

class EventLoop;

// What the loops of one serve() share.
struct ServerCore {
  ServerCore(int fd, Handler h, std::chrono::milliseconds limit, size_t count);  // count: loops to run
  // From any thread: stop accepting; every loop shuts its connections down and ends once they are gone.
  void stop();

  const int listenFd;
  const Handler handler;
  const std::chrono::milliseconds headLimit;
  Registry registry;
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<EventLoop>> loops;
  WorkerPool pool;  // last: it ends first, once every task has run
};

class EventLoop {
 public:
  explicit EventLoop(ServerCore& core);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Serves until the server stops and this loop's connections are gone.
  void run();
  // From any thread: look at the stop flag.
  void wake();

 private:
  struct Conn;
  enum class Phase { idle, head, pool, writing, linger };

  void accept();
  void pauseAccepting(std::chrono::milliseconds pause);
  void onEvent(Conn* k, uint32_t events);
  void advance(Conn* k);
  void serveHead(Conn* k);
  void after(Conn* k, Outcome outcome);
  void proceed(Conn* k, Outcome outcome);
  void toPool(Conn* k);
  void fromPool();
  void startLinger(Conn* k);
  void lingerRead(Conn* k);
  void close(Conn* k);
  void watch(Conn* k, uint32_t events);
  void setTimer(Conn* k, std::list<Conn*>& timers, Clock::time_point deadline);
  void clearTimer(Conn* k);
  int timeout() const;
  void expire();
  void beginStop();

  ServerCore& core_;
  int epoll_ = -1;
  int wakeFd_ = -1;
  bool listening_ = false;
  bool stopSeen_ = false;
  Clock::time_point resumeAccept_{};  // while accepting is paused for want of descriptors
  std::chrono::milliseconds acceptPause_{0};
  std::unordered_set<Conn*> conns_;           // every connection of this loop, also those on the pool
  std::vector<std::unique_ptr<Conn>> ended_;  // closed during this round of events, freed after it
  std::list<Conn*> headTimers_;               // awaiting a head, the earliest deadline first
  std::list<Conn*> lingerTimers_;             // lingering, the earliest deadline first

  std::mutex backMu_;
  std::vector<std::pair<Conn*, Outcome>> back_;  // answered on the pool, to be taken back
};

}  // namespace tavin::http::detail
