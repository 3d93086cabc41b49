// The few threads that run what may wait, so that an event loop never does: handlers that read a
// request body, wait on a lock or stream from a slow source. Private to the server.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace tavin::http::detail {

class WorkerPool {
 public:
  // At most `maxThreads` threads, started when work comes and none is free, each ending after a
  // while without work; tasks beyond them wait in order.
  explicit WorkerPool(size_t maxThreads);
  // Waits until every task has run and every thread has ended.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void run(std::function<void()> task);

  struct State;  // the queue and the count of threads, shared with the threads

 private:
  std::shared_ptr<State> state_;  // shared with the threads, which outlive their last unlock
};

}  // namespace tavin::http::detail
